#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/elevation.h"

namespace lt::platform {
namespace {

std::optional<uid_t> parse_uid(std::string_view text) {
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return uid;
}

// The real user id of process `pid`, from the "Uid:" line of its status.
std::optional<uid_t> real_user_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:"))
            continue;
        std::string_view rest = std::string_view(line).substr(4);
        std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            return std::nullopt;
        rest = rest.substr(start);
        return parse_uid(rest.substr(0, rest.find_first_of(" \t")));
    }
    return std::nullopt;
}

uid_t asking_user() {
    // pkexec sets PKEXEC_UID to its caller's user and then becomes the program it starts, whose
    // parent is therefore that caller. Any other root process may pass the variable on (a root
    // launcher started from a "pkexec bash" shell, say), so it names the asking user only when
    // the parent runs as that user; otherwise the asking user is the one this process runs as.
    const char* text = std::getenv("PKEXEC_UID");
    if (text == nullptr || !is_elevated())
        return getuid();
    std::optional<uid_t> claimed = parse_uid(text);
    const pid_t parent = getppid();
    std::optional<uid_t> caller = real_user_of(parent);
    // A parent that ended meanwhile leaves us to another one: then nobody vouches for the value.
    if (claimed && caller && *claimed == *caller && getppid() == parent)
        return *claimed;
    return getuid();
}

}  // namespace

bool is_elevated() {
    return geteuid() == 0;
}

uid_t invoking_user_id() {
    // Decided once, at start, while the parent that started us is sure to be there.
    static const uid_t user = asking_user();
    return user;
}

}  // namespace lt::platform
