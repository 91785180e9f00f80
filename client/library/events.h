#pragma once

// How the library reaches the front-end: named events with a JSON payload.

#include <string>
#include <string_view>

namespace lt::library {

/// Sends events to every listener. Callable from any thread; it only hands the payload over
/// (the running application posts it to the main loop) and never waits for the main thread,
/// so it may be called with library locks held. Failures are dropped.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace lt::library
