#pragma once

// Starting an installed application, and the launcher's exit once that start leaves it with
// nothing to do.

#include <string_view>

#include "client/library/job_queue.h"
#include "client/library/library.h"
#include "core/app_host.h"
#include "core/result.h"

namespace lt::library {

/// Starts the product's installed application: its launch program, with the record's
/// arguments one argument each (never through a shell), in the program's own folder. Errors,
/// none of them logged here:
///   not_installed   "not installed"
///   missing_files   "{name}'s files are missing; try Verify" (no usable launch path, no
///                   regular file there, or a link that leads out of the product's folder)
///   launch_failed   "couldn't start {name}: {the system's text}"
/// After a start the launcher asks to exit with code 0 when nothing is left for it to do (see
/// nothing_pending). Takes "store lock", then "queue lock", one at a time. Any thread.
[[nodiscard]] Result<void> launch_installed(AppHost& app, const Library& library,
                                            std::string_view slug);

/// Marks the product to start once its pending job ends, when it has one; false (and no mark)
/// when none is pending. Takes "queue lock". Any thread.
bool launch_after_pending_job(Library& library, std::string_view slug);

/// Marks the product to start once its next job ends; set before that job is queued, so a job
/// that ends at once still finds it. Takes "queue lock". Any thread.
void launch_after_next_job(Library& library, std::string_view slug);

/// Whether a failed job may have left the product's files half-updated: the apply step itself
/// failed (a helper run that broke off or was left at work, a plan that failed part-way). A
/// failure before it (the network, a refusal, disk space, a declined permission prompt)
/// changed nothing on disk.
bool failed_while_applying(const Error& error);

/// True when the queue shows no download row (queued, running, paused or failed), no job
/// waiting or running and no uninstall under way. The caller holds "queue lock".
bool nothing_pending(const JobQueue& jobs);

}  // namespace lt::library
