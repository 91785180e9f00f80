#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace lt::logging {

/// Most severe first; a filter lets through its own level and every more severe one.
enum class Level : std::uint8_t { off = 0, error, warn, info, debug, trace };

/// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

/// The filter for the launcher's own records from the value of LOOMTIDE_LOG (null when unset):
/// exactly "debug" or "trace" choose those levels, anything else gives info.
Level filter_from_env(const char* value);

/// Targets of the launcher's own modules start with this; every other target (GLib, GTK, WebKit,
/// other libraries) is foreign and passes only at warn and above.
inline constexpr std::string_view own_target_prefix = "client_lib";

inline bool is_own_target(std::string_view target) {
    return target.substr(0, own_target_prefix.size()) == own_target_prefix;
}

/// How a target appears in a line: "client_lib" is "app", "client_lib::library::engine" is
/// "library::engine", a foreign target stays as it is.
std::string_view written_target(std::string_view target);

/// "2026-03-01 14:05:09.042Z": UTC with milliseconds (truncated).
std::string format_timestamp(std::chrono::system_clock::time_point time);

/// The current time in the log's timestamp form.
std::string log_timestamp_now();

/// One record as a line: "{time} {level:>5} {target}: {message}\n", the message redacted and
/// folded onto one line (every CR and LF becomes " ⏎ ").
std::string compose_line(std::string_view timestamp, Level level, std::string_view target,
                         std::string_view message);

/// Appends lines to "loomtide.log" in one folder, starting a new file when the current one would
/// pass 2 MiB and keeping four older generations ("loomtide.1.log" newest to "loomtide.4.log").
/// Thread-safe: one mutex covers the size check, the rotation and the write of a line, so lines
/// never interleave; formatting, redaction and the timestamp happen before it. The mutex is
/// never held while another lock is taken. Failures to write are swallowed: logging never fails.
class FileLogger {
public:
    /// `filter` applies to the launcher's own targets; `clock` gives the timestamps.
    explicit FileLogger(Level filter, const Clock& clock = system_clock());
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    Level filter() const { return filter_; }
    bool enabled(Level level, std::string_view target) const;

    /// Opens (creating) `folder`/"loomtide.log" for appending and makes it the current file,
    /// replacing any earlier one. Fails with the error of creating the folder or opening.
    [[nodiscard]] Result<void> open(const std::filesystem::path& folder);

    /// Writes one record if it passes the filter; dropped while no file is open.
    void log(Level level, std::string_view target, std::string_view message);

    /// Waits for a line being written to finish (lines are unbuffered).
    void flush();

    /// `folder`/"loomtide.log" while a file is open (whether it still exists is not checked).
    std::optional<std::filesystem::path> file_path() const;

private:
    struct LogFile;
    void write_line(LogFile& file, std::string_view line);

    const Level filter_;
    const Clock& clock_;
    mutable std::mutex mutex_;  // guards file_
    std::unique_ptr<LogFile> file_;
};

/// Installs the process logger with the filter from LOOMTIDE_LOG, sets the global level that
/// stops lower records before formatting, and makes every process exit flush the log. Later
/// calls change nothing. Call first thing at start-up.
void init_logger();

/// Opens the log file of the process logger in `folder`; does nothing before init_logger().
[[nodiscard]] Result<void> init_log_file(const std::filesystem::path& folder);

namespace detail {
// The process logger's filter once it is installed; off before, so nothing passes.
inline std::atomic<Level> max_level{Level::off};
}  // namespace detail

/// Whether a record would be written. Cheap: the logging macros call it before formatting.
inline bool log_enabled(Level level, std::string_view target) {
    if (level > detail::max_level.load(std::memory_order_relaxed))
        return false;
    return level <= Level::warn || is_own_target(target);
}

/// Hands one record to the process logger, which applies the filter first. This is also the
/// entry for foreign records (GLib, GTK, WebKit messages): they pass at warn and above only.
void log_record(Level level, std::string_view target, std::string_view message);

/// Waits for a line being written to finish; registered to run before the process exits.
void flush_log();

/// The process logger's current log file, if it has one open.
std::optional<std::filesystem::path> log_file_path();

}  // namespace lt::logging

// Log with a {fmt} format string; the arguments are formatted only when the record passes.
#define LT_LOG(level, target, ...)                                                    \
    do {                                                                              \
        if (::lt::logging::log_enabled((level), (target)))                            \
            ::lt::logging::log_record((level), (target), ::fmt::format(__VA_ARGS__)); \
    } while (false)

#define LT_LOG_ERROR(target, ...) LT_LOG(::lt::logging::Level::error, target, __VA_ARGS__)
#define LT_LOG_WARN(target, ...) LT_LOG(::lt::logging::Level::warn, target, __VA_ARGS__)
#define LT_LOG_INFO(target, ...) LT_LOG(::lt::logging::Level::info, target, __VA_ARGS__)
#define LT_LOG_DEBUG(target, ...) LT_LOG(::lt::logging::Level::debug, target, __VA_ARGS__)
#define LT_LOG_TRACE(target, ...) LT_LOG(::lt::logging::Level::trace, target, __VA_ARGS__)
