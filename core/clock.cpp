/*
 * Provides the real clock, a test clock stepped by hand, and the one-permit Notify they wait on.
 * SystemClock waits in real time through Notify::wait_for. ManualClock registers the Notify and
 * waits through Notify::wait_until with a deadline on its own time. advance() wakes every
 * registered Notify so each one checks its deadline again. A permit stored by notify() goes to
 * whichever wait sees it first.
 */
#include "core/clock.h"

#include <utility>

namespace lt {

namespace {

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::now();
    }
    Wake wait_for(Notify& notify, Duration timeout, std::stop_token stop) override {
        return notify.wait_for(timeout, std::move(stop));
    }
};

}  // namespace

Clock& system_clock() {
    // Allocated and never deleted, so the clock outlives static destruction and stays usable from
    // threads still running at exit.
    static SystemClock* clock = new SystemClock;  // lives for the whole process
    return *clock;
}

void Notify::notify() {
    {
        std::scoped_lock lock(mutex_);
        permit_ = true;
    }
    cv_.notify_all();
}

bool Notify::try_take() {
    std::scoped_lock lock(mutex_);
    return std::exchange(permit_, false);
}

template <class Pred>
Wake Notify::wait_until(std::stop_token stop, Pred done) {
    std::unique_lock lock(mutex_);
    // The stop-aware wait returns false only when stop ends it with the predicate still false. A
    // true return may come from done() alone, which is why the permit is checked again.
    bool woke = cv_.wait(lock, stop, [&] { return permit_ || done(); });
    if (permit_) {
        permit_ = false;
        return Wake::notified;
    }
    return woke ? Wake::timed_out : Wake::stopped;
}

bool Notify::wait(std::stop_token stop) {
    return wait_until(std::move(stop), [] { return false; }) == Wake::notified;
}

Wake Notify::wait_for(Clock::Duration timeout, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Here a false return means either the timeout passed or stop was requested, so the token is
    // asked below which one it was.
    bool woke = cv_.wait_for(lock, stop, timeout, [&] { return permit_; });
    if (woke) {
        permit_ = false;
        return Wake::notified;
    }
    return stop.stop_requested() ? Wake::stopped : Wake::timed_out;
}

void Notify::wake_all() {
    // Taking the lock orders the wake after a waiter's predicate check.
    { std::scoped_lock lock(mutex_); }
    cv_.notify_all();
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}

Clock::Instant ManualClock::now() const {
    std::scoped_lock lock(mutex_);
    return Instant{} + elapsed_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
    std::scoped_lock lock(mutex_);
    return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

Wake ManualClock::wait_for(Notify& notify, Duration timeout, std::stop_token stop) {
    Instant deadline;
    {
        std::scoped_lock lock(mutex_);
        deadline = Instant{} + elapsed_ + timeout;
        waiting_.insert(&notify);
    }
    Wake result = notify.wait_until(stop, [&] { return now() >= deadline; });
    {
        std::scoped_lock lock(mutex_);
        // find then erase removes a single entry, since several threads may have registered the
        // same Notify.
        waiting_.erase(waiting_.find(&notify));
    }
    return result;
}

void ManualClock::advance(Duration by) {
    std::multiset<Notify*> waiting;
    {
        std::scoped_lock lock(mutex_);
        elapsed_ += by;
        waiting = waiting_;
    }
    // Wakes outside the lock, because a woken waiter's done() calls now(), which takes mutex_.
    for (Notify* n : waiting) n->wake_all();
}

std::size_t ManualClock::waiters() const {
    std::scoped_lock lock(mutex_);
    return waiting_.size();
}

}  // namespace lt
