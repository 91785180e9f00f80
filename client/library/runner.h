#pragma once

// Carries out one job of the queue, from its first check to the saved install record: verify
// (verify jobs only), the release answer, the busy checks, the job's targets, the install
// engine, the engine's notes and installed.json.
//
// Error codes of run_job:
//   bad_product   the slug is not a plain folder name (nothing is asked or touched)
//   daw_running   a plug-in that is installed or on disk while a DAW runs
//   app_running   the installed application is open
//   cancelled     "paused": the stop flag was set (also while a request was under way)
//   io            saving installed.json failed, or the verify could not run
//   and whatever the release request, the verify or the install engine answer (release.h,
//   installed_verify.h, install.h).
// The busy checks (on the library's process list) are made before the install starts and again
// just before anything installed changes; a refusal then keeps the download, so trying again
// fetches nothing. A list that cannot be taken counts as "nothing running".

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/api/api_client.h"
#include "client/engine/chunk_download.h"
#include "client/engine/install.h"
#include "client/engine/install_locations.h"
#include "client/library/job_queue.h"
#include "client/library/library.h"
#include "client/library/queue.h"
#include "client/library/services.h"
#include "client/model/install.h"
#include "client/model/stores.h"
#include "core/app_host.h"
#include "core/clock.h"
#include "core/result.h"
#include "platform/credentials.h"

namespace lt::library {

/// Everything a job reaches besides the job itself. The references outlive every job.
struct RunnerServices : Services {
    /// Chunk requests; the launcher's goes through the API client's HTTP client.
    const engine::ChunkFetcher& chunks;
    /// Empty: the free space of the product folder's volume.
    engine::FreeSpaceSource free_space = {};
    /// How chunk downloads wait between attempts (tests shorten it).
    std::chrono::milliseconds retry_base{500};
    engine::RetryWait retry_wait = {};
    const Clock& clock = system_clock();
};

/// Runs the job to its end: success, or the error it ended with ({cancelled, paused} for a
/// pause). Emits progress snapshots and the engine's notices, but no final snapshot: the
/// queue sends that. Blocks; runs on the queue's own thread. The job's install answer is
/// taken (a large build is held once).
[[nodiscard]] Result<void> run_job(RunnerServices& services, Job& job, std::stop_token stop);

/// What the queue loop calls out to when its jobs run here: run_job, and `launch_installed`,
/// the installed application's start after an "update before launch" job. `services` outlives
/// the loop.
QueueServices queue_services(RunnerServices& services,
                             std::function<Result<void>(std::string_view slug)> launch_installed);

/// What the start line calls the job: an install, a channel switch, a format change or
/// repair (same build), or an update.
std::string job_label(const std::optional<model::InstalledProduct>& installed,
                      std::string_view version, model::Channel channel, const Uuid& build_id);

/// The targets a job installs, in the fixed order: the preferred targets when the user chose
/// some (even none), else the installed ones, else those found on disk together with the
/// build's defaults; always with the required ones, and only targets the build has files for.
/// May look at the disk (the last case).
std::vector<model::InstallTarget> job_targets(
    const model::Install& answer, const engine::InstallLocations& locations,
    const model::Prefs& prefs, const std::optional<model::InstalledProduct>& installed);

}  // namespace lt::library
