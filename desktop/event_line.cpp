#include "desktop/event_line.h"

#include <algorithm>
#include <utility>

namespace lt::desktop {

void EventLine::push(Delivery delivery, bool merged) {
    if (merged)
        std::erase_if(queue_, [&](const Delivery& d) { return d.event == delivery.event; });
    queue_.push_back(std::move(delivery));
}

std::optional<std::pair<std::uint64_t, EventLine::Delivery>> EventLine::take() {
    if (out_ || queue_.empty())
        return std::nullopt;
    Delivery next = std::move(queue_.front());
    queue_.pop_front();
    out_ = ++handed_;
    return std::pair{*out_, std::move(next)};
}

bool EventLine::end(std::uint64_t number) {
    if (out_ != number)
        return false;
    out_.reset();
    return true;
}

}  // namespace lt::desktop
