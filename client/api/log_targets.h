#pragma once

// The log targets of this module.

#include <string_view>

#include "core/log.h"

namespace lt::api {

inline constexpr std::string_view log_target_api = "client_lib::api";
inline constexpr std::string_view log_target_account = "client_lib::account";
inline constexpr std::string_view log_target_browser_signin = "client_lib::browser_signin";
inline constexpr std::string_view log_target_ui = "client_lib::ui";

}  // namespace lt::api
