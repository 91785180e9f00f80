#pragma once

// The log targets of this module.

#include <string_view>

namespace lt::app {

inline constexpr std::string_view log_target = "client_lib";

}  // namespace lt::app
