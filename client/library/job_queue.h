#pragma once

// The jobs that change products on disk, run one at a time, and one display row per product
// that has a job (the front-end's downloads).

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "client/engine/job_control.h"
#include "client/model/install.h"
#include "client/model/payloads.h"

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

/// One unit of work for a product.
struct Job {
    std::string slug;
    /// An install answer the enqueuer already fetched ("update before launch" only).
    std::optional<model::Install> install;
    JobReason reason = JobReason::install;
};

/// The job being run and the flag that pauses it.
struct RunningJob {
    std::string slug;
    engine::StopFlag stop;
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
};

/// True when the running job or a queued one is for `slug`. The caller holds "queue lock".
bool job_pending_for(const JobQueue& jobs, std::string_view slug);

}  // namespace lt::library
