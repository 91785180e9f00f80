#include "client/library/job_queue.h"

#include <algorithm>

namespace lt::library {

bool job_pending_for(const JobQueue& jobs, std::string_view slug) {
    if (jobs.running && jobs.running->slug == slug)
        return true;
    return std::any_of(jobs.queue.begin(), jobs.queue.end(),
                       [&](const Job& job) { return job.slug == slug; });
}

}  // namespace lt::library
