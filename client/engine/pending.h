#pragma once

// A product's records and a plan under way. Before a plan that changes a product is applied,
// its intent is written to pending.json in the product folder: the files it places and removes,
// and its shortcuts and Apps & features entry to write and remove. Once the plan is done, the
// product's records (manifest.json, windows.json, its installed.json entry) are written and the
// intent dropped. Whatever stops a plan half way (a crash, a killed helper, a full disk), the
// records and the intent together name everything of the product that may be on disk, and
// reconcile_product brings them back into agreement: it completes a plan whose work is all on
// disk (writing the current user's own shortcuts and entry itself when only they are missing),
// and leaves the intent for the next job of the product otherwise. A plan of which nothing ran
// (the user declined the elevation) takes its intent back at once.
//
// Everything here blocks on the disk; callers run it on a pool thread, one job of a product at
// a time.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/install_locations.h"
#include "client/engine/shared_files.h"
#include "client/engine/stored_records.h"
#include "client/engine/trash.h"
#include "client/model/pending.h"
#include "core/result.h"

namespace lt::engine {

/// Where a product's entry in installed.json goes (the library's store), and where the folders
/// it no longer needs go (none: they are deleted on the spot).
struct ProductRecord {
    std::function<Result<void>(const model::InstalledProduct&)> save;
    std::function<Result<void>()> forget;
    Trash* trash = nullptr;
};

/// Sets `folder` aside into the record's trash (or deletes it on the spot).
[[nodiscard]] Result<void> discard_folder(const ProductRecord& record,
                                          const std::filesystem::path& folder);

/// Records a finished install: manifest.json, windows.json (removed when there is no layout),
/// the installed.json entry (when the intent has one), then drops the intent and discards the
/// product's cache and staging folders. `manifest_digest`, when given, gets the BLAKE3 of the
/// manifest.json written.
[[nodiscard]] Result<void> commit_install(const std::filesystem::path& product_dir,
                                          const model::PendingChange& change,
                                          const ProductRecord& record,
                                          std::string* manifest_digest = nullptr);

/// Room kept in the product's folder for its uninstall, so that a full disk (or a used-up quota)
/// never stops the user from freeing space through it: a file of two stored manifests' size
/// and 1 MiB more (the uninstall's intent, its plan and the rewrite of installed.json), made
/// when an install is recorded and freed when the uninstall starts. Made only where it fits;
/// errors are ignored (a disk that is full already keeps none).
inline constexpr std::string_view uninstall_reserve_name = "uninstall.reserve";
void keep_uninstall_reserve(const std::filesystem::path& product_dir);
void free_uninstall_reserve(const std::filesystem::path& product_dir);

/// Records a finished uninstall: the installed.json entry goes, then the product folder is
/// discarded (a folder that can't go, such as a mount point, is left empty).
[[nodiscard]] Result<void> commit_uninstall(const std::filesystem::path& product_dir,
                                            const ProductRecord& record);

/// Whether the shortcuts and Apps & features entry the installed layout (windows.json) made
/// are all in place; true when the product has no layout. Reads the disk, changes nothing.
bool installed_shell_in_effect(const std::filesystem::path& product_dir,
                               const InstallLocations& locations);

enum class Reconciled {
    nothing,        // no intent was there
    installed,      // an install whose work was all on disk is now recorded
    uninstalled,    // an uninstall whose work was all on disk is now recorded
    still_pending,  // the plan stopped half way; its intent stays for the next job
};

/// Brings the records back into agreement with the disk after a plan that was interrupted.
/// `locations`: the product's (its stored layout and desktop choice). `others`: the files this
/// account's other products list, asked for only when an install it records moved files the
/// product listed already: their records follow, as the install's own run would have had them.
[[nodiscard]] Result<Reconciled> reconcile_product(
    const std::filesystem::path& product_dir, const InstallLocations& locations,
    const ProductRecord& record, const std::function<ClaimedFiles()>& others = {});

}  // namespace lt::engine
