#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/elevation.h"

namespace lt::platform {

bool is_elevated() {
    return geteuid() == 0;
}

uid_t invoking_user_id() {
    // pkexec clears the environment it was given and sets PKEXEC_UID itself, so the value can be
    // trusted when the process really is elevated.
    if (const char* text = std::getenv("PKEXEC_UID"); text != nullptr && is_elevated()) {
        std::string_view view(text);
        uid_t uid = 0;
        auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), uid);
        if (ec == std::errc() && end == view.data() + view.size())
            return uid;
    }
    return getuid();
}

}  // namespace lt::platform
