/*
 * JobProgress writes a job's progress into its row in the queue's downloads and calls
 * `emit_library` to send snapshots. Each call takes "reporter lock" (`times_`) before "queue
 * lock", which keeps the timing and the row in step across threads. `phase` resets the row and
 * timing and emits at once; `progress` adds bytes and emits at most once per
 * `progress_emit_interval`. `done_before` counts bytes that don't count toward speed, and
 * `waiting_for_turn` swaps the row's phase with `waiting` and back. When the slug has no row, the
 * row is left alone but snapshots still go out.
 */
#include "client/library/progress.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace lt::library {

std::uint64_t bytes_per_second(std::uint64_t done, std::chrono::nanoseconds elapsed) {
    // Zero, negative or sub-millisecond elapsed time counts as 1 ms, so 500 bytes in 0 ns gives
    // 500,000 bytes a second.
    double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
    double rate = static_cast<double>(done) / seconds;
    // Converting a double outside the target's range is undefined: clamp before the cast.
    constexpr double limit = 18446744073709551616.0;  // 2^64
    if (!(rate >= 0.0))
        return 0;
    // A rate of 2^64 - 1 becomes 2^64 as a double, so it is caught here rather than cast.
    if (rate >= limit)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rate);
}

JobProgress::JobProgress(Guarded<JobQueue>& jobs, std::function<void()> emit_library,
                         const Clock& clock, std::string slug)
    : jobs_(jobs),
      emit_library_(std::move(emit_library)),
      clock_(clock),
      slug_(std::move(slug)),
      times_("reporter lock", LockRank::reporter,
             Times{clock.now(), clock.now(), 0, std::nullopt}) {}

void JobProgress::phase(model::JobPhase phase, std::uint64_t total) {
    Clock::Instant now = clock_.now();
    times_.with([&](Times& t) {
        // A new phase restarts both windows and drops a remembered pre-wait phase, so ending a
        // wait keeps the new one.
        t.phase_start = t.last_emit = now;
        t.done_before = 0;
        t.before_wait.reset();
    });
    jobs_.with([&](JobQueue& q) {
        auto row = q.downloads.find(slug_);
        if (row == q.downloads.end())
            return;
        row->second.phase = phase;
        row->second.total = total;
        row->second.done = 0;
        row->second.bytes_per_sec = 0;
    });
    emit_library_();
}

void JobProgress::progress(std::uint64_t bytes) {
    // The window check and the emit stay under "reporter lock", so two threads never both emit in
    // one window.
    times_.with([&](Times& t) {
        Clock::Instant now = clock_.now();
        jobs_.with([&](JobQueue& q) {
            auto row = q.downloads.find(slug_);
            if (row == q.downloads.end())
                return;
            model::DownloadEntry& entry = row->second;
            // Wrapping is not a concern: no job moves 2^64 bytes.
            entry.done += bytes;
            // Only bytes past `done_before` count toward speed: 8,000,000 earlier plus 2,000,000
            // in 1 s gives 2,000,000 a second.
            entry.bytes_per_sec = bytes_per_second(entry.done - std::min(entry.done, t.done_before),
                                                   now - t.phase_start);
        });
        // The window is measured from the last snapshot, not from the start of the phase.
        if (now - t.last_emit >= progress_emit_interval) {
            t.last_emit = now;
            emit_library_();
        }
    });
}

void JobProgress::done_before(std::uint64_t bytes) {
    times_.with([&](Times& t) {
        t.done_before += bytes;
        jobs_.with([&](JobQueue& q) {
            if (auto row = q.downloads.find(slug_); row != q.downloads.end())
                row->second.done += bytes;
        });
    });
    emit_library_();
}

void JobProgress::waiting_for_turn(bool waiting) {
    bool changed = false;
    times_.with([&](Times& t) {
        jobs_.with([&](JobQueue& q) {
            auto row = q.downloads.find(slug_);
            if (row == q.downloads.end())
                return;
            model::DownloadEntry& entry = row->second;
            // A second `true` finds `before_wait` already set and changes nothing, so nothing is
            // emitted.
            if (waiting && !t.before_wait) {
                t.before_wait = entry.phase;
                entry.phase = model::JobPhase::waiting;
                entry.bytes_per_sec = 0;
                changed = true;
            } else if (!waiting && t.before_wait) {
                entry.phase = *std::exchange(t.before_wait, std::nullopt);
                changed = true;
            }
        });
    });
    if (changed)
        emit_library_();
}

}  // namespace lt::library
