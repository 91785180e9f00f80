/*
 * Reports this machine's host name through gethostname, or nullopt when the call fails.
 */
#include <limits.h>
#include <unistd.h>

#include <array>

#include "platform/computer_name.h"

namespace lt::platform {

std::optional<std::string> computer_name() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    // Passing one byte less than the zeroed buffer always leaves a final zero, so a truncated name
    // still ends.
    if (gethostname(name.data(), name.size() - 1) != 0)
        return std::nullopt;
    return std::string(name.data());
}

}  // namespace lt::platform
