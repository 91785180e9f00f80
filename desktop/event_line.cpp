/*
 * Keeps deliveries waiting in order and hands out one at a time. take waits until end releases the
 * one out, and holds back a waiting state until its rest has passed. A state pushed while one of
 * its event still waits replaces it and takes over its serials, which holds uses when it checks
 * serial ranges.
 */
#include "desktop/event_line.h"

#include <algorithm>
#include <utility>

namespace lt::desktop {

void EventLine::push(Delivery delivery, bool merged, std::uint64_t serial) {
    Serials serials{serial, serial};
    if (merged)
        std::erase_if(queue_, [&](const Waiting& w) {
            if (w.delivery.event != delivery.event)
                return false;
            serials.first = std::min(serials.first, w.serials.first);
            return true;
        });
    queue_.push_back({std::move(delivery), merged, serials});
}

bool EventLine::holds(std::uint64_t after, std::uint64_t through) const {
    if (out_ && out_serials_.within(after, through))
        return true;
    return std::ranges::any_of(queue_,
                               [&](const Waiting& w) { return w.serials.within(after, through); });
}

std::optional<EventLine::Clock::time_point> EventLine::due() const {
    if (out_ || queue_.empty() || !queue_.front().merged || !last_state_)
        return std::nullopt;
    return *last_state_ + rest_;
}

std::optional<std::pair<std::uint64_t, EventLine::Delivery>> EventLine::take(
    Clock::time_point now) {
    if (out_ || queue_.empty())
        return std::nullopt;
    if (auto at = due(); at && now < *at)
        return std::nullopt;
    Waiting next = std::move(queue_.front());
    queue_.pop_front();
    // Only states set the time, so plain events never push back the next state's rest.
    if (next.merged)
        last_state_ = now;
    // Numbers keep rising, so the late end of a delivery that was given up on never matches the
    // one that is out now.
    out_ = ++handed_;
    out_serials_ = next.serials;
    return std::pair{*out_, std::move(next.delivery)};
}

bool EventLine::end(std::uint64_t number) {
    if (out_ != number)
        return false;
    out_.reset();
    return true;
}

}  // namespace lt::desktop
