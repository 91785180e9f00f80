#pragma once

// The disk checks over a product's installed files: whether a file is there and intact, and
// verify, which names the damaged ones. Everything here blocks on the disk; callers run it on a
// pool thread.

#include <filesystem>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "client/engine/install_locations.h"
#include "client/engine/job_control.h"
#include "client/model/enums.h"
#include "client/model/manifest.h"
#include "core/result.h"

namespace lt::engine {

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

/// The entries among `candidates` already installed intact, in their order (phase verifying).
/// {cancelled, paused} once `stop` is set.
[[nodiscard]] Result<std::vector<const model::FileEntry*>> find_intact_files(
    const InstallLocations& locations, std::span<const model::FileEntry* const> candidates,
    ProgressReporter& reporter, std::stop_token stop);

/// The build paths of the installed product that are damaged or missing; preserved files are
/// not looked at. Empty when nothing is recorded. `checked`, when given, takes the number of
/// files looked at.
[[nodiscard]] Result<std::set<std::string>> verify_installed_files(
    const InstallLocations& locations, const std::filesystem::path& product_dir,
    ProgressReporter& reporter, std::stop_token stop, std::size_t* checked = nullptr);

}  // namespace lt::engine
