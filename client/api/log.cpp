/*
 * Routes this module's warn and info lines to a test sink or, when none is set, to the process
 * logger; one mutex guards the sink both while it is replaced and while it is called.
 */
#include <mutex>

#include "client/api/log_internal.h"
#include "client/logging/logger.h"

namespace lt::api {

namespace {

std::mutex sink_mutex;
LogSink& sink() {
    static LogSink current;
    return current;
}

bool to_sink(LogLevel level, std::string_view target, const std::string& message) {
    // The sink is called with the lock held, so records from several threads reach it one at a
    // time.
    std::scoped_lock lock(sink_mutex);
    if (!sink())
        return false;
    sink()(level, target, message);
    return true;
}

}  // namespace

void log_warn(std::string_view target, std::string message) {
    if (!to_sink(LogLevel::warn, target, message))
        LT_LOG_WARN(target, "{}", message);
}

void log_info(std::string_view target, std::string message) {
    if (!to_sink(LogLevel::info, target, message))
        LT_LOG_INFO(target, "{}", message);
}

void set_log_sink(LogSink new_sink) {
    std::scoped_lock lock(sink_mutex);
    sink() = std::move(new_sink);
}

}  // namespace lt::api
