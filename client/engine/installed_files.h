#pragma once

// What an installed product leaves in its product folder (manifest.json, windows.json), the
// disk checks over installed files, verify, the plan of file operations, and uninstall.
// Everything here blocks on the disk; callers run it on a pool thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/engine/install_locations.h"
#include "client/engine/job_control.h"
#include "client/engine/pending.h"
#include "client/engine/plan_ops.h"
#include "client/model/layout.h"
#include "client/model/manifest.h"
#include "core/result.h"

namespace lt::engine {

class Applier;

inline constexpr std::string_view manifest_file_name = "manifest.json";
inline constexpr std::string_view applied_file_name = "windows.json";

/// The stored manifest, or none when it is missing, unreadable, not one manifest, or one that
/// validate_manifest refuses (an unsafe path, a duplicate, a broken chunk layout).
std::optional<model::Manifest> read_stored_manifest(const std::filesystem::path& product_dir);
/// The stored layout, under the same rules.
std::optional<model::Applied> read_applied(const std::filesystem::path& product_dir);

/// Both records are replaced atomically (temporary file, flush, rename): a torn record would
/// make verify trust every file and uninstall forget every file.
[[nodiscard]] Result<void> write_stored_manifest(const std::filesystem::path& product_dir,
                                                 const model::Manifest& manifest);
[[nodiscard]] Result<void> write_applied(const std::filesystem::path& product_dir,
                                         const model::Applied& applied);

/// A plain file (links followed) of the entry's size whose BLAKE3 is the entry's hash.
bool file_is_intact(const std::filesystem::path& path, const model::FileEntry& entry);
/// The entry resolves and a file of exactly its size is there.
bool file_present_with_size(const InstallLocations& locations, const model::FileEntry& entry);
/// At least one entry that resolves has something on disk.
bool any_file_on_disk(const InstallLocations& locations, std::span<const model::FileEntry> files);
/// The targets, in the fixed order, of which at least one entry is on disk.
std::vector<model::InstallTarget> targets_on_disk(const InstallLocations& locations,
                                                  std::span<const model::FileEntry> files);
/// No cache file for the chunk yet.
bool chunk_not_cached(const std::filesystem::path& cache_dir, const model::ChunkRef& chunk);

/// The entries already installed intact, in manifest order (phase verifying).
[[nodiscard]] Result<model::Manifest> find_intact_files(const InstallLocations& locations,
                                                        const model::Manifest& manifest,
                                                        ProgressReporter& reporter,
                                                        std::stop_token stop);

/// The build paths of the installed product that are damaged or missing; preserved files are
/// not looked at. Empty when nothing is recorded.
[[nodiscard]] Result<std::set<std::string>> verify_installed_files(
    const InstallLocations& locations, const std::filesystem::path& product_dir,
    ProgressReporter& reporter, std::stop_token stop);

/// Places for `writes`, removes for `removes` and the prunes of their folders (deepest first),
/// then `migrations` migrate operations. Removes in the way of a placement (the same path in
/// another case, a file where a folder will be, a folder where a file will be) go first with
/// their prunes, so a layout change applies in one plan (and one helper run).
[[nodiscard]] Result<Plan> plan_file_ops(const model::Manifest& manifest,
                                         const std::filesystem::path& staging,
                                         std::span<const std::string> writes,
                                         std::span<const std::string> removes,
                                         std::size_t migrations);

/// A file that another installed product's records list: that product's name and the contents
/// its records give the file (more than one while a plan of it is under way).
struct ClaimedFile {
    std::string product;
    std::set<std::string> hashes;
};
using ClaimedFiles = std::map<std::filesystem::path, ClaimedFile>;

/// Removes the product's files (preserved ones stay; also those of an install or uninstall that
/// stopped half way), shortcuts and entry, then its installed.json entry and its folder; the
/// notes of the applied plan. A file another product lists (`claimed`) stays. The intent is
/// recorded before anything is removed, and nothing
/// is removed when it can't be: the folder and the entry stay when the plan fails.
[[nodiscard]] Result<std::vector<std::string>> uninstall_product_files(
    const InstallLocations& locations, const Applier& applier,
    const std::filesystem::path& product_dir, std::string_view product_name,
    const ProductRecord& record = {}, const ClaimedFiles& claimed = {});

/// The given values of an Apps & features entry (text values only), in order, or none when
/// the key is not a plain key or cannot be opened.
using RegistryValues = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::optional<RegistryValues> read_uninstall_values(const InstallLocations& locations,
                                                    model::RegistryHive hive, std::string_view key,
                                                    std::span<const std::string> names);

/// The DisplayVersion of the layout's entry, trimmed, or none.
std::optional<std::string> installed_display_version(const InstallLocations& locations,
                                                     const model::WindowsInstall& layout);

}  // namespace lt::engine
