/*
 * Reads the variable once, on the first call, and raises SIGSTOP at most once, even when several
 * threads reach the named point together.
 */
#include "core/stop_point.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace lt {

void stop_point(std::string_view name) {
    static const std::string wanted = [] {
        const char* value = std::getenv(stop_point_env);
        return std::string(value ? value : "");
    }();
    static std::atomic<bool> stopped{false};
    if (wanted.empty() || name != wanted || stopped.exchange(true))
        return;
    ::raise(SIGSTOP);
}

}  // namespace lt
