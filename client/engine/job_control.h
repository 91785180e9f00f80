#pragma once

// What a running job hands the install engine besides its inputs: where progress goes and the
// flag that pauses it.

#include <cstdint>
#include <stop_token>

#include "client/model/enums.h"
#include "core/result.h"

namespace lt::engine {

/// Where a job's progress goes. The engine shares one reporter between the tasks of a job
/// (one per chunk download, the writers, verify), so both operations are thread-safe.
class ProgressReporter {
public:
    virtual ~ProgressReporter() = default;
    /// A new phase begins with `total` bytes to do; its count starts at zero.
    virtual void phase(model::JobPhase phase, std::uint64_t total) = 0;
    /// `bytes` more of the current phase are done.
    virtual void progress(std::uint64_t bytes) = 0;
    /// `bytes` of the current phase were done before it began (chunks a paused download left
    /// in the cache): they count as done, not as work done at some speed.
    virtual void done_before(std::uint64_t bytes) { progress(bytes); }
    /// The job waits (true) for another account's install on this computer to end, or goes on
    /// (false) where it was.
    virtual void waiting_for_turn(bool /*waiting*/) {}
};

/// A reporter that drops everything, for work that has nobody watching.
class NullProgress final : public ProgressReporter {
public:
    void phase(model::JobPhase, std::uint64_t) override {}
    void progress(std::uint64_t) override {}
};

/// A job's stop flag, made new for every job. The queue keeps the source (a pause sets it);
/// the runner and the engine hold tokens and look at them at their checkpoints, without a lock.
using StopFlag = std::stop_source;

/// What a job that saw its stop flag ends with: a pause, never a failure.
inline Error paused_error() {
    return Error{"cancelled", "paused"};
}

/// {cancelled, paused} once the flag is set.
[[nodiscard]] inline Result<void> check_stop(const std::stop_token& stop) {
    if (stop.stop_requested())
        return fail(paused_error());
    return {};
}

}  // namespace lt::engine
