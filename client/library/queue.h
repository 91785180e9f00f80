#pragma once

// What the queue does with its jobs (the records themselves are in job_queue.h): enqueueing,
// the loop that takes each job to its end, pausing and removing, the names the quit
// confirmation shows, and the mark that keeps jobs away from a product being uninstalled.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/engine/job_control.h"
#include "client/library/job_queue.h"
#include "client/library/library.h"
#include "core/app_host.h"
#include "core/clock.h"
#include "core/result.h"

namespace lt::library {

enum class Enqueued {
    queued,
    pending,       // a job of the product runs or waits already
    uninstalling,  // the product is being uninstalled
    refused,       // not a product id, or the account signed out meanwhile
};

/// Queues `job` with a queued row, unless its slug is not a product id, a job for it is
/// running or waiting, the product is being uninstalled, or (with `generation`) the account
/// signed out since that `account_generation`; returns once jobs.json holds it. Emits
/// nothing: the caller emits "library". Blocks on the disk.
Enqueued enqueue_job(Library& library, Job job,
                     std::optional<std::uint64_t> generation = std::nullopt);

/// What queue_job_unsaved did, and the change of the queue that jobs.json must hold before the
/// ask is answered (0: none).
struct Queued {
    Enqueued outcome;
    std::uint64_t change = 0;
};

/// enqueue_job in two halves, for a caller that must not wait on the disk but keeps the order
/// of its asks: queues the job without waiting for jobs.json (the job does not start before
/// it is there). The ask is answered only after await_job_records(library, change).
Queued queue_job_unsaved(Library& library, Job job,
                         std::optional<std::uint64_t> generation = std::nullopt);

/// Returns once jobs.json holds every change of the queue up to `change`. Asks that come while
/// a write is under way share the next one. Blocks on the disk; any thread.
void await_job_records(Library& library, std::uint64_t change);

/// What the loop calls out to.
struct QueueServices {
    AppHost& app;
    /// Runs one job to its end: success, or an error ({cancelled, paused} for a pause). It may
    /// take the job's install answer.
    std::function<Result<void>(Job& job, std::stop_token stop)> run_job;
    /// Starts the product's installed application (after an "update before launch" job).
    std::function<Result<void>(std::string_view slug)> launch_installed;
    /// Times the jobs for their log lines.
    const Clock& clock = system_clock();
    /// Whether a session is stored (none given: always). Only a job that started with one can
    /// meet the server's rejection of it.
    std::function<bool()> signed_in = {};
};

/// Takes the job at the front and runs it to its end, then records the outcome: the row goes
/// (success), is paused, or keeps the failure's message. False when no job was waiting.
bool run_next_job(Library& library, QueueServices& services);

/// The queue loop: runs jobs as they come, waiting on the library's `wake` in between, until
/// `stop`. A job's failure, or an exception escaping it, never ends the loop.
void run_job_queue(Library& library, QueueServices& services, std::stop_token stop);

/// What cancel_job did.
struct Cancelled {
    /// False only when the product had nothing to cancel but its uninstall: nothing changed.
    bool changed = true;
    /// Why it did not wholly work: busy for that uninstall, which can't be stopped part-way;
    /// what removing the leftovers met (the row comes back failed with it).
    std::optional<Error> failure;
};

/// Pauses the product's running job, or removes its queued jobs, row and launch-after mark,
/// and then what its stopped job left: the download and staged files, and of a product that
/// isn't installed, what its plan may have placed (with the helper's claims on it) and its
/// folder. `slug` is a product id. Emits nothing. Blocks on the disk, and on the helper for a first
/// install's machine-wide files.
Cancelled cancel_job(Library& library, std::string_view slug);

/// What the row of a job that the end of the session stopped says: a sign-out, or a session
/// that the server rejected.
inline constexpr std::string_view stopped_by_sign_out =
    "stopped when you signed out; choose Retry to carry on";
inline constexpr std::string_view stopped_by_session_end =
    "stopped when your session ended; choose Retry to carry on";

/// Takes every waiting job out of the queue; each one's row stays, failed with `why` (Retry
/// queues it again), and its launch-after mark goes. The running job goes on. Answers the slugs
/// stopped, in queue order. Emits nothing.
std::vector<std::string> stop_queued_jobs(Library& library, std::string_view why);

/// The names of the rows that are neither paused nor failed, then of the products being
/// uninstalled.
std::vector<std::string> active_job_names(const Library& library);

/// A copy of the download rows by slug, taken under "queue lock".
std::unordered_map<std::string, model::DownloadEntry> download_rows(const Library& library);

/// The reaction to a session the server rejected: a warning and the event "signed-out". The
/// queue calls it once for the job that met the rejection and stops the jobs behind it, so they
/// don't each meet the missing session and say so again.
void session_ended(AppHost& app);

/// Writes the rows and the kinds of their jobs to jobs.json (JobRecord), or removes it when
/// there are none; a failure is logged. Returns once a write that started after the call has
/// ended (shared with the callers that came meanwhile). Blocks on the disk; takes "queue lock"
/// inside.
void save_job_records(Library& library);

/// The running job of `slug` goes on as `kind` (a verify job with its verify behind it), and
/// this returns once jobs.json says so: a crash from then on carries the job on from there
/// (the repair, without verifying again). Blocks on the disk when the kind changed.
void note_job_kind(Library& library, std::string_view slug, const JobKind& kind);

/// The progress reporter of one job; its snapshots go out as "library".
std::shared_ptr<engine::ProgressReporter> make_job_progress(Library& library, AppHost& app,
                                                            std::string slug,
                                                            const Clock& clock = system_clock());

/// Changes the product's stored choices, refusing while it is being uninstalled (busy), while a
/// job for it runs or waits (busy), or else with `refusal`. The test and the change in memory
/// happen under one hold of "queue lock": a job that starts after the test reads the new
/// choice, so the change cannot be lost to an update that slips in between. Then saves
/// prefs.json; a refused change, or one whose save fails, changes nothing, in memory as on disk.
/// `changed` is called between the change and its save (outside the lock).
Result<void> change_prefs_unless_busy(Library& library, std::string_view slug,
                                      const std::function<void(model::Prefs&)>& change,
                                      const std::optional<Error>& refusal = std::nullopt,
                                      const std::function<void()>& changed = {});

/// Marks the product to start once its pending job ends, when it has one; false (and no mark)
/// when none is pending. Takes "queue lock". Any thread.
bool launch_after_pending_job(Library& library, std::string_view slug);

/// Marks the product to start once its next job ends; set before that job is queued, so a job
/// that ends at once still finds it. Takes "queue lock". Any thread.
void launch_after_next_job(Library& library, std::string_view slug);

/// True when the queue shows no download row (queued, running, paused or failed), no job
/// waiting or running and no uninstall under way. The caller holds "queue lock".
bool nothing_pending(const JobQueue& jobs);

/// nothing_pending, under "queue lock".
bool nothing_pending_now(const Library& library);

enum class UninstallMark {
    marked,          // no job of the product starts or is queued until end_uninstall
    job_running,     // its job runs: refuse the uninstall
    already_marked,  // another uninstall of it is under way
};

/// Marks the product as being uninstalled, under "queue lock": its queued jobs stay where they
/// are but none starts, and no new one is queued, until end_uninstall. Nothing else changes,
/// so an uninstall that is refused or fails leaves the queue as it found it.
UninstallMark begin_uninstall(Library& library, std::string_view slug);

enum class UninstallEnd {
    removed,  // the files are gone: the product's jobs, row and launch-after mark go too
    kept,     // refused or failed: everything stays, and held jobs may run again
};

/// Clears the mark; true when something the front-end shows was withdrawn.
bool end_uninstall(Library& library, std::string_view slug, UninstallEnd end);

}  // namespace lt::library
