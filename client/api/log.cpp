#include <cstdio>
#include <mutex>

#include "client/api/log_internal.h"

namespace lt::api {

namespace {

std::mutex sink_mutex;
LogSink& sink() {
    static LogSink current;
    return current;
}

void write(LogLevel level, std::string_view target, std::string message) {
    std::scoped_lock lock(sink_mutex);
    if (sink()) {
        sink()(level, target, message);
        return;
    }
    std::fprintf(stderr, "%5s %.*s: %s\n", level == LogLevel::warn ? "WARN" : "INFO",
                 static_cast<int>(target.size()), target.data(), message.c_str());
}

}  // namespace

void log_warn(std::string_view target, std::string message) {
    write(LogLevel::warn, target, std::move(message));
}

void log_info(std::string_view target, std::string message) {
    write(LogLevel::info, target, std::move(message));
}

void set_log_sink(LogSink new_sink) {
    std::scoped_lock lock(sink_mutex);
    sink() = std::move(new_sink);
}

}  // namespace lt::api
