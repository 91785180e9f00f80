#pragma once

#include <optional>
#include <string>

namespace lt::platform {

/// This computer's network host name as the system reports it, or nullopt when it cannot be
/// read. Stands in for the physical DNS host name of Windows.
std::optional<std::string> computer_name();

}  // namespace lt::platform
