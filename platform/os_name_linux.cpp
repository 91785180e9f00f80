
#include "core/fs.h"
#include "platform/os_name.h"

namespace lt::platform {
namespace {

// The shell-like quoting of os-release: one pair of double or single quotes around the value,
// and backslash escapes inside double quotes.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        return std::string(value);
    std::string out;
    value = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size())
            ++i;
        out += value[i];
    }
    return out;
}

}  // namespace

std::optional<std::string> pretty_name_of(std::string_view os_release) {
    constexpr std::string_view key = "PRETTY_NAME=";
    std::optional<std::string> found;
    while (!os_release.empty()) {
        std::size_t end = os_release.find('\n');
        std::string_view line = os_release.substr(0, end);
        os_release =
            end == std::string_view::npos ? std::string_view() : os_release.substr(end + 1);
        if (line.starts_with(key))
            found = unquote(line.substr(key.size()));  // the last assignment wins, as in a shell
    }
    if (found && found->empty())
        return std::nullopt;
    return found;
}

std::optional<std::string> os_long_name() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        // Usually a link into /usr/lib; whatever it leads to must be a small file.
        auto text = read_small_file(path, 64ull << 10, Links::follow);
        if (!text)
            continue;
        return pretty_name_of(*text);
    }
    return std::nullopt;
}

}  // namespace lt::platform
