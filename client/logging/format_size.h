#pragma once

#include <cstdint>
#include <string>

namespace lt::logging {

/// A byte count as short text in decimal units: "999 B", "2 KB", "1.0 MB", "1.23 GB".
std::string format_size(std::uint64_t bytes);

}  // namespace lt::logging
