#pragma once

// What the queue holds (what it does with it is in queue.h): the jobs that change products on
// disk, run one at a time, one display row per product that has a job (the front-end's
// downloads), and their records in jobs.json.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/engine/job_control.h"
#include "client/model/install.h"
#include "client/model/payloads.h"
#include "core/result.h"

namespace lt::library {

/// Why a job exists. Every reason takes the same install path; a verify job checks the
/// installed files first and repairs only when some are damaged or missing.
enum class JobReason {
    install,
    verify,
    format_change,
    shortcut_change,
    auto_update,
    update_before_launch,
};

/// The reason as the log lines name it: "install", "verify", "format change", "shortcut
/// change", "auto-update", "update before launch".
std::string_view reason_text(JobReason reason);

/// What a verify job found, told with its end.
struct VerifyFound {
    /// The files checked; none when a repair carried on from an earlier verify, or when no
    /// record said what was installed (every file was then checked against the build).
    std::optional<std::size_t> checked;
    /// The files found damaged or missing, which the job repaired.
    std::size_t damaged = 0;
    /// A shortcut or the Apps & features entry was missing, and was put back.
    bool shell = false;
};

/// What a job does and how far it got: why it exists, and for a verify job whether its verify
/// already ran (what it found is then in the product's damaged record, engine/stored_records.h,
/// and the job carries on with the repair). The queued job, the running one, a stopped row and
/// its record in jobs.json each hold one, copied whole.
struct JobKind {
    JobReason reason = JobReason::install;
    bool verified = false;
    bool operator==(const JobKind&) const = default;
};

/// One unit of work for a product.
struct Job {
    std::string slug;
    /// An install answer the enqueuer already fetched ("update before launch" only).
    std::optional<model::Install> install;
    /// Set as the job is queued; a verify job's run marks its verify done.
    JobKind kind = {};
    /// Set by a verify job's run: what it found.
    std::optional<VerifyFound> found = {};
    /// The queue's change that put the job there: it runs only once jobs.json holds that change.
    std::uint64_t change = 0;
};

/// The job being run and the flag that pauses it. Its kind follows the run's (note_job_kind),
/// so that jobs.json, written meanwhile, records what the job has done.
struct RunningJob {
    std::string slug;
    engine::StopFlag stop;
    JobKind kind = {};
};

/// The library's `jobs`, behind "queue lock".
struct JobQueue {
    std::deque<Job> queue;
    std::optional<RunningJob> running;
    std::unordered_map<std::string, model::DownloadEntry> downloads;
    /// Products whose application starts when their job ends.
    std::unordered_set<std::string> launch_after_job;
    /// Products being uninstalled: none of their jobs starts or is queued meanwhile.
    std::unordered_set<std::string> uninstalling;
    /// What the jobs of the paused and failed rows were doing, so that Resume or Retry carries
    /// it on.
    std::unordered_map<std::string, JobKind> stopped;
    /// Products whose damage a verify found but couldn't record (damaged.json: a full disk,
    /// say): shown as needing a repair all the same, until a job of them ends well.
    std::unordered_set<std::string> damage_unrecorded;
    /// Counts the changes that jobs.json must take in, and the last one a write of it covered.
    std::uint64_t changes = 0;
    std::uint64_t changes_saved = 0;
};

/// True when the running job or a queued one is for `slug`. The caller holds "queue lock".
bool job_pending_for(const JobQueue& jobs, std::string_view slug);

/// The job that Resume or Retry (an install asked for while the product's row is paused or
/// failed) runs: the stopped one again, of the same kind. A repair stays a repair.
Job carried_on(Job asked, const JobKind& stopped);

/// jobs.json in the data folder: every row of the downloads with the kind of its job, so that
/// after a restart (or a crash) the rows are there again and Resume or Retry carries on the
/// same work. A job that was running or waiting comes back paused; nothing starts by itself.
struct JobRecord {
    model::DownloadEntry row;
    /// Written as the flat keys "reason" and "verified" beside the row.
    JobKind kind = {};
    /// The product's manifest.json as the row was saved (records_stamp); none from a launcher
    /// that didn't say. A row whose product's records changed since is of a job another
    /// launcher (an older one, in between) finished or took away.
    std::optional<std::string> records = std::nullopt;
    bool operator==(const JobRecord&) const = default;
};

/// The records of every row, in slug order. The caller holds "queue lock".
std::vector<JobRecord> job_records(const JobQueue& jobs);
/// Puts rows back as a restart finds them: paused, or failed with their message. A product
/// that has a row already keeps it.
void restore_job_records(JobQueue& jobs, std::vector<JobRecord> records);

[[nodiscard]] Result<std::string> job_records_text(const std::vector<JobRecord>& records);
/// Fails on a file that doesn't read as a whole, one with a job kind this version doesn't know
/// included: it is set aside as a broken data file.
[[nodiscard]] Result<std::vector<JobRecord>> parse_job_records(std::string_view text);

}  // namespace lt::library
