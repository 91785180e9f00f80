#pragma once

// What an install, update or repair of one product is asked to do, and the parts it runs on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "client/engine/applier.h"
#include "client/engine/chunk_download.h"
#include "client/engine/file_ops_plan.h"
#include "client/engine/install_locations.h"
#include "client/engine/job_control.h"
#include "client/engine/pending.h"
#include "client/engine/shared_files.h"
#include "client/model/install.h"
#include "client/model/manifest.h"
#include "core/result.h"
#include "platform/free_space.h"

namespace lt::engine {

/// The volume a folder is on, or will be once made, and the bytes the user may still write
/// there; none when unknown (platform::volume_space).
using FreeSpaceSource =
    std::function<std::optional<platform::VolumeSpace>(const std::filesystem::path&)>;

struct InstallRequest {
    /// The data folder's products/<slug>.
    std::filesystem::path product_dir;
    std::shared_ptr<ProgressReporter> reporter = {};
    const ChunkFetcher& fetcher;
    const model::Install& answer;
    std::set<model::InstallTarget> targets = {};
    InstallLocations locations;
    std::shared_ptr<const Applier> applier = {};
    /// Build paths a verify found damaged or missing; empty for an install or update.
    std::set<std::string> repair = {};
    std::stop_token stop = {};
    /// Empty: platform::volume_space.
    FreeSpaceSource free_space = {};
    /// How chunk downloads wait between attempts (tests shorten it).
    std::chrono::milliseconds retry_base{500};
    RetryWait retry_wait = {};
    /// Called once the files are staged, just before anything installed changes; an error
    /// ends the install there, and the downloaded chunks stay for the next attempt.
    std::function<Result<void>()> before_apply = {};
    /// The product's installed.json entry for a build (none: the caller keeps no entry), and
    /// where it goes; it is written with the product's other records once the plan is done.
    std::function<model::InstalledProduct(const model::Manifest&)> record = {};
    ProductRecord records = {};
    /// The files other products list (shared_files.h): never removed, and given new content only
    /// where this product lists them too or the others' own builds give it, the other products'
    /// records following.
    ClaimedFiles claimed = {};
    /// The channel of the build installed now, if any: the helper moves another account's
    /// claims that name no channel along with this install only within it.
    std::optional<std::string> installed_channel = {};
    /// The answer's own manifest when the caller hands it over and reads it no more: planning
    /// then moves the files it installs out of it instead of copying them, so that a large
    /// build is held once. None: they are copied and the answer stays whole.
    model::Manifest* give_manifest = nullptr;
};

/// What an install did.
struct InstallOutcome {
    model::Manifest manifest;  // what manifest.json now holds
    std::vector<std::string> notes;
    std::uint64_t bytes_downloaded = 0;
    std::uint64_t bytes_needed = 0;
    std::size_t files_written = 0;
    std::size_t files_removed = 0;
};

}  // namespace lt::engine
