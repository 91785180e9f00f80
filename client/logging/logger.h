#pragma once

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
#include "core/log.h"
#include "core/result.h"

namespace lt::logging {

using log::Level;
using log::level_name;

/// The filter for the launcher's own records from the value of LOOMTIDE_LOG (null when unset):
/// exactly "debug" or "trace" choose those levels, anything else gives info.
Level filter_from_env(const char* value);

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
/// Own targets pass its filter, foreign ones (GLib, GTK, WebKit) warn and above only.
class FileLogger final : public log::Sink {
public:
    /// `filter` applies to the launcher's own targets; `clock` gives the timestamps.
    explicit FileLogger(Level filter, const Clock& clock = system_clock());
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    Level filter() const { return filter_; }
    bool enabled(Level level, std::string_view target) const;

    /// Opens (creating) `folder`/"loomtide.log" for appending and makes it the current file,
    /// replacing any earlier one. Fails with the error of creating the folder or opening.
    [[nodiscard]] Result<void> open(const std::filesystem::path& folder);

    /// Writes one record if it passes the filter; dropped while no file is open.
    void log(Level level, std::string_view target, std::string_view message);
    void write(Level level, std::string_view target, std::string_view message) override {
        log(level, target, message);
    }

    /// Waits for a line being written to finish (lines are unbuffered).
    void flush() override;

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

/// Installs the process logger as the log sink with the filter from LOOMTIDE_LOG, and makes every
/// process exit flush the log. Later calls change nothing. Call first thing at start-up.
void init_logger();

/// Opens the log file of the process logger in `folder`; does nothing before init_logger().
[[nodiscard]] Result<void> init_log_file(const std::filesystem::path& folder);

/// Waits for a line being written to finish; registered to run before the process exits.
void flush_log();

/// The process logger's current log file, if it has one open.
std::optional<std::filesystem::path> log_file_path();

}  // namespace lt::logging
