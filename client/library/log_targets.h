#pragma once

// The log targets of this module.

#include <string_view>

namespace lt::library {

inline constexpr std::string_view log_target = "client_lib::library";
inline constexpr std::string_view ui_target = "client_lib::ui";

}  // namespace lt::library
