#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

namespace lt {

class Notify;

enum class Wake { notified, timed_out, stopped };

/// Time for timers, rate limits and timestamps. Injected so that tests step time by hand
/// instead of sleeping. Thread-safe.
class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using Instant = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    /// Waits until `notify` has a permit (taken), `timeout` passes on this clock, or `stop`.
    virtual Wake wait_for(Notify& notify, Duration timeout, std::stop_token stop) = 0;
};

/// The real clocks.
Clock& system_clock();

/// A clock that moves only when told; waiters wake when their deadline is passed.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point wall = {});

    Instant now() const override;
    std::chrono::system_clock::time_point wall_now() const override;
    Wake wait_for(Notify& notify, Duration timeout, std::stop_token stop) override;

    void advance(Duration by);
    /// How many threads wait on this clock right now.
    std::size_t waiters() const;

private:
    mutable std::mutex mutex_;
    Duration elapsed_{};
    std::chrono::system_clock::time_point wall_;
    std::multiset<Notify*> waiting_;
};

/// One stored permit: notify() stores it (several calls store one), a wait takes it. A notify
/// before the wait is not lost, which is what a "poke" of a periodic loop needs.
class Notify {
public:
    void notify();
    /// Waits for a permit or stop; true when a permit was taken.
    bool wait(std::stop_token stop = {});
    /// Waits for a permit, `timeout` of real time, or stop.
    Wake wait_for(Clock::Duration timeout, std::stop_token stop = {});
    /// Takes a stored permit without waiting.
    bool try_take();

private:
    friend class ManualClock;
    // Waits until a permit (taken), `done()` or stop.
    template <class Pred>
    Wake wait_until(std::stop_token stop, Pred done);
    void wake_all();

    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool permit_ = false;
};

}  // namespace lt
