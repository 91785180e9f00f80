#include "client/logging/format_size.h"

#include <fmt/format.h>

namespace lt::logging {

std::string format_size(std::uint64_t bytes) {
    // The unit is chosen before rounding, so 999,999 bytes read "1000 KB".
    auto n = static_cast<double>(bytes);
    if (bytes < 1'000)
        return fmt::format("{} B", bytes);
    if (bytes < 1'000'000)
        return fmt::format("{:.0f} KB", n / 1e3);
    if (bytes < 1'000'000'000)
        return fmt::format("{:.1f} MB", n / 1e6);
    return fmt::format("{:.2f} GB", n / 1e9);
}

}  // namespace lt::logging
