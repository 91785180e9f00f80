#pragma once

// A product's records and a plan under way. Before a plan that changes a product is applied,
// its intent is written to pending.json in the product folder; once the plan is done, the
// product's records (manifest.json, windows.json, its installed.json entry) are written and the
// intent dropped. Whatever stops a plan half way (a crash, a killed helper, a full disk), the
// records and the intent together name everything of the product that may be on disk, and
// reconcile_product brings them back into agreement: it completes a plan whose work is all on
// disk, and leaves the intent for the next job of the product otherwise.
//
// Everything here blocks on the disk; callers run it on a pool thread, one job of a product at
// a time.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/install_locations.h"
#include "client/engine/trash.h"
#include "client/model/pending.h"
#include "core/result.h"

namespace lt::engine {

inline constexpr std::string_view pending_file_name = "pending.json";

/// The intent in the product folder, or none when there is none (or it doesn't read).
std::optional<model::PendingChange> read_pending(const std::filesystem::path& product_dir);

/// Writes the intent so that it survives a power cut; an error means nothing may be applied.
[[nodiscard]] Result<void> write_pending(const std::filesystem::path& product_dir,
                                         const model::PendingChange& change);

/// Where a product's entry in installed.json goes (the library's store), and where the folders
/// it no longer needs go (none: they are deleted on the spot).
struct ProductRecord {
    std::function<Result<void>(const model::InstalledProduct&)> save;
    std::function<Result<void>()> forget;
    Trash* trash = nullptr;
};

/// Records a finished install: manifest.json, windows.json (removed when there is no layout),
/// the installed.json entry (when the intent has one), then drops the intent and discards the
/// product's cache and staging folders.
[[nodiscard]] Result<void> commit_install(const std::filesystem::path& product_dir,
                                          const model::PendingChange& change,
                                          const ProductRecord& record);

/// Records a finished uninstall: the installed.json entry goes, then the product folder is
/// discarded.
[[nodiscard]] Result<void> commit_uninstall(const std::filesystem::path& product_dir,
                                            const ProductRecord& record);

/// Every build path the product may have on disk: the stored manifest's, and those of an intent
/// under way (its manifest's and what it removes), each once.
std::set<std::string> recorded_paths(const std::filesystem::path& product_dir);

enum class Reconciled {
    nothing,        // no intent was there
    installed,      // an install whose work was all on disk is now recorded
    uninstalled,    // an uninstall whose files were all gone is now recorded
    still_pending,  // the plan stopped half way; its intent stays for the next job
};

/// Brings the records back into agreement with the disk after a plan that was interrupted.
/// `locations`: the product's (its stored layout and desktop choice).
[[nodiscard]] Result<Reconciled> reconcile_product(const std::filesystem::path& product_dir,
                                                   const InstallLocations& locations,
                                                   const ProductRecord& record);

}  // namespace lt::engine
