#include "client/library/job_queue.h"

#include <algorithm>

namespace lt::library {

std::string_view reason_text(JobReason reason) {
    switch (reason) {
        case JobReason::install:
            return "install";
        case JobReason::verify:
            return "verify";
        case JobReason::format_change:
            return "format change";
        case JobReason::shortcut_change:
            return "shortcut change";
        case JobReason::auto_update:
            return "auto-update";
        case JobReason::update_before_launch:
            return "update before launch";
    }
    return "install";
}

bool job_pending_for(const JobQueue& jobs, std::string_view slug) {
    if (jobs.running && jobs.running->slug == slug)
        return true;
    return std::any_of(jobs.queue.begin(), jobs.queue.end(),
                       [&](const Job& job) { return job.slug == slug; });
}

}  // namespace lt::library
