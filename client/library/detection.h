#pragma once

// Products on disk that the launcher did not install: for each owned, uninstalled product of
// the catalogue, the build manifest of its head build on the chosen channel is looked for in
// the install locations. The result is the library's detected map.
//
// Runs go through one serial executor (a thread of its own): they never overlap, and the
// requests and disk checks of a run never wait on the shared task pool. The manifests a run
// uses are kept in detect-manifests.json, so a build's manifest is fetched once.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/api/api_client.h"
#include "client/engine/install_locations.h"
#include "client/library/library.h"
#include "client/library/services.h"
#include "client/model/layout.h"
#include "client/model/manifest.h"
#include "client/model/payloads.h"
#include "core/app_host.h"
#include "core/result.h"
#include "platform/credentials.h"

namespace lt::library {

/// One whole detection run on the calling thread (it blocks on requests and the disk). Waits
/// for a run under way to end first. Emits "library" only when the detected map changed.
void run_detection(const Services& services);

/// Starts a detection run and returns at once; nobody waits for it. Does nothing while no
/// `DetectionExecutor` serves the library.
void refresh_detected(Library& library);

/// The thread that detection runs on. A run asked for while another waits to start is merged
/// into it (it would see the same state). Serves `refresh_detected` for its library from
/// construction to destruction; make it after the library and drop it before.
class DetectionExecutor {
public:
    explicit DetectionExecutor(const Services& services);
    /// Lets the run under way finish, drops a waiting one and joins the thread.
    ~DetectionExecutor();
    DetectionExecutor(const DetectionExecutor&) = delete;
    DetectionExecutor& operator=(const DetectionExecutor&) = delete;

    void request();
    /// Blocks until no run is waiting or under way (tests).
    void wait_idle();

private:
    void loop(std::stop_token stop);

    Library& library_;
    Services services_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable idle_;
    bool pending_ = false;
    bool running_ = false;
    std::jthread thread_;  // last: stops and joins before the members above go
};

/// What a file list shows on disk: the targets holding its files, in the fixed order, and the
/// version of the first bundle that names one.
struct FormatsOnDisk {
    std::vector<model::InstallTarget> formats;
    std::optional<std::string> bundle_version;
};

/// None when no file of the list is at its install location. Only roots (the first two
/// components of a build path) that exist are looked into. Files the layout keeps for the user
/// (its preserve patterns) don't count.
std::optional<FormatsOnDisk> detect_formats_on_disk(const engine::InstallLocations& locations,
                                                    std::span<const model::FileEntry> files,
                                                    const model::WindowsInstall* layout = nullptr);

/// The product's entry, or none when nothing of it is on disk. `layout` is its head build's
/// Windows layout; the version falls back to the layout's Apps & features entry.
std::optional<model::DetectedProduct> detect_product_on_disk(
    const Library& library, std::string_view slug,
    const std::optional<model::WindowsInstall>& layout, const model::Manifest& manifest);

/// The root's Contents/Info.plist version, or none.
std::optional<std::string> read_bundle_version(const engine::InstallLocations& locations,
                                               std::string_view root);

/// Largest property-list file that is read at all.
inline constexpr std::uint64_t max_plist_size = 1ull << 20;

/// The trimmed CFBundleShortVersionString of a property list (binary or XML), else its
/// CFBundleVersion, else none. Only regular files up to `max_plist_size` are read, and the open
/// never blocks (a FIFO gives none at once). A binary list is read only when the tree it makes
/// stays within a node budget, so a shared reference can't make a small file expand by 2^n.
std::optional<std::string> bundle_version(const std::filesystem::path& path);

/// "{slug} {version or (version unknown)} [{formats}]" per entry, for the log.
std::vector<std::string> found_on_disk_names(
    std::span<const std::pair<std::string, model::DetectedProduct>> detected);

/// Writes detect-manifests.json (compact, ids ascending) through a "json.tmp" file beside it,
/// creating the folder first.
[[nodiscard]] Result<void> save_json_atomic(const std::filesystem::path& path,
                                            const ManifestMap& cache);

}  // namespace lt::library
