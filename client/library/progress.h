#pragma once

// A job's progress as the front-end sees it: the job's row in the downloads, and a library
// snapshot at every phase change and at most every 200 ms while bytes arrive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/engine/job_control.h"
#include "client/library/job_queue.h"
#include "core/clock.h"
#include "core/guarded.h"

namespace lt::library {

/// Snapshots from progress are at least this far apart; phase changes go out at once.
inline constexpr std::chrono::milliseconds progress_emit_interval{200};

/// Average bytes per second over `elapsed` (counted as at least 1 ms), saturating at the
/// largest 64-bit value.
std::uint64_t bytes_per_second(std::uint64_t done, std::chrono::nanoseconds elapsed);

/// The reporter of one job. Holds "reporter lock" while it takes "queue lock" and while the
/// snapshot is built, so two callers never both emit for one 200 ms window; `emit_library`
/// must therefore never wait for anything that waits for a reporter.
class JobProgress final : public engine::ProgressReporter {
public:
    JobProgress(Guarded<JobQueue>& jobs, std::function<void()> emit_library, const Clock& clock,
                std::string slug);

    void phase(model::JobPhase phase, std::uint64_t total) override;
    void progress(std::uint64_t bytes) override;
    void done_before(std::uint64_t bytes) override;
    /// The row shows the waiting phase, its count kept for when the job goes on.
    void waiting_for_turn(bool waiting) override;

private:
    struct Times {
        Clock::Instant phase_start;
        Clock::Instant last_emit;
        /// Bytes of the phase done before it began: not part of its speed.
        std::uint64_t done_before = 0;
        /// The phase a wait for another account's install interrupted.
        std::optional<model::JobPhase> before_wait;
    };

    Guarded<JobQueue>& jobs_;
    std::function<void()> emit_library_;
    const Clock& clock_;
    const std::string slug_;
    Guarded<Times> times_;
};

}  // namespace lt::library
