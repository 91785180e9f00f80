#pragma once

// The events a page listener is still to be handed, one at a time, free of GTK (events.cpp
// hands each over as a script and hears when the page has run it).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace lt::desktop {

class EventLine {
public:
    struct Delivery {
        std::string event;
        std::shared_ptr<const std::string> payload;
    };

    /// Queues `delivery` last; when `merged` (its payload is a whole state), it replaces the
    /// one of its event still waiting.
    void push(Delivery delivery, bool merged);

    /// The next delivery to hand over and the number its end names; none while one is out or
    /// none waits.
    std::optional<std::pair<std::uint64_t, Delivery>> take();

    /// Delivery `number` ended: the page ran it, its script failed, or it was given up on (the
    /// page never said). True when it was the one out, so the next may go; the late end of one
    /// given up on changes nothing, so two are never out at once.
    bool end(std::uint64_t number);

private:
    std::deque<Delivery> queue_;
    std::uint64_t handed_ = 0;
    std::optional<std::uint64_t> out_;
};

}  // namespace lt::desktop
