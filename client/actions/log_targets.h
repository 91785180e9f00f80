/*
 * Names the logging targets that the client library's commands, account and library messages are
 * tagged with.
 */
#pragma once

#include <string_view>

namespace lt::actions {

inline constexpr std::string_view log_target_commands = "client_lib::commands";
inline constexpr std::string_view log_target_account = "client_lib::account";
inline constexpr std::string_view log_target_library = "client_lib::library";

}  // namespace lt::actions
