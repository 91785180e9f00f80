#pragma once

// The events a page listener is still to be handed, one at a time, free of GTK (events.cpp
// hands each over as a script and hears when the page has run it).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace lt::desktop {

class EventLine {
public:
    using Clock = std::chrono::steady_clock;

    struct Delivery {
        std::string event;
        std::shared_ptr<const std::string> payload;
    };

    /// `rest`: the least time between the starts of two whole states' deliveries. A page handed
    /// the next state as soon as it ran the last is busy all through a burst of jobs, and the
    /// answers to its commands wait behind the states.
    explicit EventLine(Clock::duration rest = {}) : rest_(rest) {}

    /// Queues `delivery` last; when `merged` (its payload is a whole state), it replaces the
    /// one of its event still waiting and stands for it. `serial` numbers the push among all of
    /// the application's, rising.
    void push(Delivery delivery, bool merged, std::uint64_t serial = 0);

    /// The next delivery to hand over and the number its end names; none while one is out, none
    /// waits, or the next is a state whose time has not come (`due` says when it comes).
    std::optional<std::pair<std::uint64_t, Delivery>> take(Clock::time_point now);

    /// The state that waits for its time goes at the next take (an answer waits for it).
    void hurry() { last_state_.reset(); }

    /// Whether a delivery pushed after serial `after` and by `through` is yet to be run by the
    /// page (waiting or out; a state that replaced others stands for them).
    bool holds(std::uint64_t after, std::uint64_t through) const;

    /// Whether any delivery waits to be handed over.
    bool waiting() const { return !queue_.empty(); }

    /// When the state that is next may go, while none is out.
    std::optional<Clock::time_point> due() const;

    /// Delivery `number` ended: the page ran it, its script failed, or it was given up on (the
    /// page never said). True when it was the one out, so the next may go; the late end of one
    /// given up on changes nothing, so two are never out at once.
    bool end(std::uint64_t number);

private:
    // The serials a delivery stands for: its own, and those of the states it replaced.
    struct Serials {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        bool within(std::uint64_t after, std::uint64_t through) const {
            return last > after && first <= through;
        }
    };
    struct Waiting {
        Delivery delivery;
        bool merged;
        Serials serials;
    };

    std::deque<Waiting> queue_;
    std::uint64_t handed_ = 0;
    std::optional<std::uint64_t> out_;
    Serials out_serials_;
    Clock::duration rest_;
    std::optional<Clock::time_point> last_state_;  // when the last state went out
};

}  // namespace lt::desktop
