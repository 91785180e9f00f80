#pragma once

// The log targets of this module.

#include <string_view>

namespace lt::engine {

inline constexpr std::string_view log_target = "client_lib::library::engine";
inline constexpr std::string_view applier_log_target = "client_lib::library::applier";

}  // namespace lt::engine
