#pragma once

// The log lines of this module go to the process logger through here; tests may watch them
// with a sink instead.

#include <functional>
#include <string>
#include <string_view>

namespace lt::api {

inline constexpr std::string_view log_target_api = "client_lib::api";
inline constexpr std::string_view log_target_account = "client_lib::account";
inline constexpr std::string_view log_target_browser_signin = "client_lib::browser_signin";
inline constexpr std::string_view log_target_ui = "client_lib::ui";

enum class LogLevel { warn, info };

void log_warn(std::string_view target, std::string message);
void log_info(std::string_view target, std::string message);

/// Receives every record of this module instead of standard error (tests watch it); an empty
/// function restores the default.
using LogSink = std::function<void(LogLevel, std::string_view target, const std::string&)>;
void set_log_sink(LogSink sink);

}  // namespace lt::api
