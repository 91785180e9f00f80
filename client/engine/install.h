#pragma once

// Installing, updating and repairing one product from the release's install answer: check the
// build, compare it with what is installed, plan the files to write and remove and the chunks
// to fetch, check the free space, download, assemble and hash the staged files, plan the
// Windows layout, apply, and record what is now installed.
//
// Error codes of install_build:
//   bad_build, unsupported_arch, nothing_selected, unsupported_target, layout_changed,
//   disk_full       the build can't be installed here (nothing on disk changed); bad_build
//                   also when it would replace another product's file with other content
//   cancelled       "paused": the stop flag was seen
//   network, http, corrupt, io
//                   a download or a disk write failed (chunk_download.h)
//   helper, helper_missing, auth_cancelled, install_failed
//                   applying the plan failed (applier.h)
// Nothing is rolled back: the chunk cache and the staging folder stay for the next attempt,
// and the stored records change only after success. Before anything installed changes, the
// intent is recorded (pending.h), so that a plan stopped half way is never lost track of.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/applier.h"
#include "client/engine/chunk_download.h"
#include "client/engine/file_ops_plan.h"
#include "client/engine/install_locations.h"
#include "client/engine/job_control.h"
#include "client/engine/pending.h"
#include "client/engine/sealed_chunk.h"
#include "client/model/install.h"
#include "client/model/manifest.h"
#include "core/result.h"

namespace lt::engine {

/// The bytes the user may still write on the volume of a folder, or none when unknown.
using FreeSpaceSource = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

struct InstallRequest {
    /// The data folder's products/<slug>.
    std::filesystem::path product_dir;
    std::shared_ptr<ProgressReporter> reporter;
    const ChunkFetcher& fetcher;
    const model::Install& answer;
    std::set<model::InstallTarget> targets;
    InstallLocations locations;
    std::shared_ptr<const Applier> applier;
    /// Build paths a verify found damaged or missing; empty for an install or update.
    std::set<std::string> repair;
    std::stop_token stop;
    /// Empty: statvfs of the product folder.
    FreeSpaceSource free_space;
    /// How chunk downloads wait between attempts (tests shorten it).
    std::chrono::milliseconds retry_base{500};
    RetryWait retry_wait;
    /// Called once the files are staged, just before anything installed changes; an error
    /// ends the install there, and the downloaded chunks stay for the next attempt.
    std::function<Result<void>()> before_apply = {};
    /// The product's installed.json entry for a build (none: the caller keeps no entry), and
    /// where it goes; it is written with the product's other records once the plan is done.
    std::function<model::InstalledProduct(const model::Manifest&)> record = {};
    ProductRecord records = {};
    /// The files other installed products list: never replaced with other content (the build
    /// is refused) and never removed.
    ClaimedFiles claimed = {};
};

struct InstallOutcome {
    model::Manifest manifest;  // what manifest.json now holds
    std::vector<std::string> notes;
    std::uint64_t bytes_downloaded = 0;
    std::uint64_t bytes_needed = 0;
    std::size_t files_written = 0;
    std::size_t files_removed = 0;
};

[[nodiscard]] Result<InstallOutcome> install_build(const InstallRequest& request);

/// The 32-byte content key from its canonical padded Base64 text, else
/// {bad_build, "invalid content key"}.
[[nodiscard]] Result<ContentKey> decode_content_key(std::string_view text);

/// Where a chunk can be read from an installed file instead of being downloaded.
struct ReuseSource {
    std::string path;  // build path of the installed file
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

struct FileChanges {
    std::map<std::string, model::FileEntry> present;
    std::map<std::string, ReuseSource> reuse;  // by chunk id
    std::vector<std::string> writes;
    std::vector<std::string> removes;
    std::vector<model::ChunkRef> needed;
};

/// Compares the target files with the intact ones on disk: which files to write and remove,
/// and which chunks no installed file provides.
[[nodiscard]] FileChanges plan_file_changes(std::span<const model::FileEntry> targets,
                                            std::span<const model::FileEntry> intact,
                                            const std::set<std::string>& repair,
                                            const InstallLocations& locations);

/// What an install still has to write on the product folder's volume.
struct SpaceNeeded {
    std::uint64_t place = 0;     // the placed copies of the files to write
    std::uint64_t stage = 0;     // what staging still adds (files staged earlier count less)
    std::uint64_t download = 0;  // chunks not in the cache yet
};

/// {disk_full, "Not enough space: needs {} more"} when the install needs more than is available
/// (small shortfalls in MB, others in GB); nothing when the space is unknown.
[[nodiscard]] Result<void> check_disk_space(const SpaceNeeded& needed,
                                            std::optional<std::uint64_t> available);

/// The planning summary written to the log.
std::string install_summary_line(std::string_view slug, std::size_t files_to_write,
                                 std::size_t paths_to_remove, std::size_t chunks_to_download,
                                 std::uint64_t bytes_to_download, std::uint64_t bytes_needed);

/// The checks on the answer before anything else: manifest, processor, paths, layout texts;
/// the working manifest (the files of the chosen targets) and their resolved paths.
[[nodiscard]] Result<model::Manifest> check_build(const model::Install& answer,
                                                  const std::set<model::InstallTarget>& targets,
                                                  const InstallLocations& locations);

}  // namespace lt::engine
