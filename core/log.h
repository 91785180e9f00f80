#pragma once

// The one way records are logged. Code logs through the LT_LOG_* macros; the process installs one
// sink at start-up (the launcher's file logger), and tests install a CapturingSink to read what
// was logged. Records below the sink's filter are dropped before their message is formatted.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lt::log {

/// Most severe first; a filter lets through its own level and every more severe one.
enum class Level : std::uint8_t { off = 0, error, warn, info, debug, trace };

/// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

/// Targets of the launcher's own modules start with this; every other target (the desktop
/// framework, GLib, GTK, WebKit, other libraries) is foreign.
inline constexpr std::string_view own_target_prefix = "client_lib";

inline bool is_own_target(std::string_view target) {
    return target.substr(0, own_target_prefix.size()) == own_target_prefix;
}

/// Where records go. write() may be called from any thread at once; it must not log.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
    /// Waits for records being written to reach their destination.
    virtual void flush() {}
};

/// What a sink is handed: own targets up to `own`, foreign ones up to `foreign`.
struct Filter {
    Level own = Level::info;
    Level foreign = Level::warn;
};

/// Makes `sink` the process's sink (null: records are dropped) and answers the previous one. The
/// sink must outlive its use: a record being written while it is replaced may still reach it.
Sink* set_sink(Sink* sink, Filter filter);

namespace detail {
inline std::atomic<Level> own_max{Level::off};
inline std::atomic<Level> foreign_max{Level::off};
}  // namespace detail

/// Whether a record would reach the sink. Cheap: the macros call it before formatting.
inline bool enabled(Level level, std::string_view target) {
    Level max = (is_own_target(target) ? detail::own_max : detail::foreign_max)
                    .load(std::memory_order_relaxed);
    return level != Level::off && level <= max;
}

/// Hands one record to the sink if it passes the filter (also the entry for foreign records).
void record(Level level, std::string_view target, std::string_view message);

/// Flushes the sink; registered as the exit hook by whoever installs a file sink.
void flush();

/// Keeps every record in memory, for tests. Installed for its lifetime with every level of every
/// target let through; the sink before it comes back when it goes.
class CapturingSink final : public Sink {
public:
    struct Record {
        Level level;
        std::string target;
        std::string message;
        bool operator==(const Record&) const = default;
    };

    CapturingSink();
    ~CapturingSink() override;
    CapturingSink(const CapturingSink&) = delete;
    CapturingSink& operator=(const CapturingSink&) = delete;

    void write(Level level, std::string_view target, std::string_view message) override;

    std::vector<Record> records() const;
    /// The records of `level` (and none other), each as "target: message".
    std::vector<std::string> lines(Level level) const;
    void clear();
    /// The messages of the records of `target` (every target when empty), in order.
    std::vector<std::string> messages(std::string_view target = {}) const;

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
    Sink* previous_;
    Filter previous_filter_;
};

}  // namespace lt::log

// Log with a {fmt} format string; the arguments are evaluated and formatted only when the record
// passes the filter.
#define LT_LOG(level, target, ...)                                            \
    do {                                                                      \
        if (::lt::log::enabled((level), (target)))                            \
            ::lt::log::record((level), (target), ::fmt::format(__VA_ARGS__)); \
    } while (false)

#define LT_LOG_ERROR(target, ...) LT_LOG(::lt::log::Level::error, target, __VA_ARGS__)
#define LT_LOG_WARN(target, ...) LT_LOG(::lt::log::Level::warn, target, __VA_ARGS__)
#define LT_LOG_INFO(target, ...) LT_LOG(::lt::log::Level::info, target, __VA_ARGS__)
#define LT_LOG_DEBUG(target, ...) LT_LOG(::lt::log::Level::debug, target, __VA_ARGS__)
#define LT_LOG_TRACE(target, ...) LT_LOG(::lt::log::Level::trace, target, __VA_ARGS__)
