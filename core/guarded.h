#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/check.h"

namespace lt {

// Lock ranks: a thread may only take locks of rising rank. Locks that are never held together
// with another take `leaf`: taking one while holding anything of a rank above `reporter`, or
// taking any lock while holding one, ends the program at once instead of deadlocking some day.
enum class LockRank : int {
    detection = 1,  // held for a whole detection run
    reconcile = 2,  // held while a product's records are brought into agreement with its disk
    shown = 3,      // held while a library state goes out, so later states follow earlier ones
    writer = 5,     // held across a file write
    reporter = 10,
    queue = 20,
    catalog = 30,
    store = 40,
    leaf = 100,
};

namespace detail {
// Pushes `rank` on this thread's stack of held ranks; dies with `name` when out of order.
void push_lock_rank(const char* name, LockRank rank);
void pop_lock_rank();
}  // namespace detail

// A value that can only be reached with its named mutex held. Critical sections are callbacks,
// so a lock can't leak past the scope that needs it. An exception escaping a critical section
// may leave the value half-updated: nothing may read it again, so the program ends with a
// message that begins with the lock's name ("queue lock poisoned: ...").
template <class T>
class Guarded {
public:
    explicit Guarded(const char* name, LockRank rank = LockRank::leaf, T value = T{})
        : name_(name), rank_(rank), value_(std::move(value)) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    template <class F>
    decltype(auto) with(F&& body) {
        RankScope order(name_, rank_);
        std::scoped_lock lock(mutex_);
        try {
            return std::forward<F>(body)(value_);
        } catch (...) {
            poisoned();
        }
    }

    template <class F>
    decltype(auto) with(F&& body) const {
        RankScope order(name_, rank_);
        std::scoped_lock lock(mutex_);
        try {
            return std::forward<F>(body)(std::as_const(value_));
        } catch (...) {
            poisoned();
        }
    }

    /// Waits until `ready(value)` holds, letting the lock go meanwhile, then runs `body` as
    /// `with` does. Whoever changes what `ready` reads notifies `changed` after its `with`.
    template <class Ready, class F>
    decltype(auto) with_when(std::condition_variable& changed, Ready&& ready, F&& body) {
        RankScope order(name_, rank_);
        std::unique_lock lock(mutex_);
        try {
            changed.wait(lock, [&] { return ready(std::as_const(value_)); });
            return std::forward<F>(body)(value_);
        } catch (...) {
            poisoned();
        }
    }

    const char* name() const { return name_; }

private:
    struct RankScope {
        RankScope(const char* name, LockRank rank) { detail::push_lock_rank(name, rank); }
        ~RankScope() { detail::pop_lock_rank(); }
        RankScope(const RankScope&) = delete;
        RankScope& operator=(const RankScope&) = delete;
    };

    [[noreturn]] void poisoned() const;

    const char* name_;
    LockRank rank_;
    mutable std::mutex mutex_;
    T value_;
};

[[noreturn]] void die_poisoned(const char* name);

template <class T>
void Guarded<T>::poisoned() const {
    die_poisoned(name_);
}

}  // namespace lt
