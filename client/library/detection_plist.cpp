#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "client/library/detection.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace lt::library {

namespace {

/// The whole file when it is a regular file of at most `max_plist_size` bytes. The open never
/// waits (a FIFO or a device with nobody on the other end would hang a plain open), and the
/// size is checked on the opened file, so a swap after the check can't slip a big file in.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > max_plist_size)
        return std::nullopt;
    // One byte more than allowed tells a file that grew since the fstat.
    std::string bytes(max_plist_size + 1, '\0');
    std::size_t used = 0;
    while (used < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > max_plist_size)
        return std::nullopt;
    bytes.resize(used);
    return bytes;
}

// The binary reader recurses once per nesting level and checks each level against all those
// above it: a small file of deeply nested arrays takes minutes and then overflows the stack.
// Real Info.plist files hold a few hundred objects.
constexpr std::uint64_t max_binary_objects = 10'000;

/// The object count from a binary property list's trailer (its last 32 bytes).
std::optional<std::uint64_t> binary_object_count(std::string_view bytes) {
    constexpr std::size_t header = 8, trailer = 32;
    if (bytes.size() < header + trailer)
        return std::nullopt;
    std::uint64_t count = 0;
    for (unsigned char c : bytes.substr(bytes.size() - trailer + 8, 8)) count = (count << 8) | c;
    return count;
}

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::optional<std::string> version_value(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text)
        return std::nullopt;
    std::string_view trimmed = trim_white(std::string_view(text, length));
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

std::optional<std::string> bundle_version(const std::filesystem::path& path) {
    std::optional<std::string> bytes = read_small_regular_file(path);
    if (!bytes || bytes->empty())
        return std::nullopt;
    plist_t root = nullptr;
    const auto length = static_cast<std::uint32_t>(bytes->size());
    if (std::string_view(*bytes).starts_with("bplist00")) {
        auto objects = binary_object_count(*bytes);
        if (!objects || *objects > max_binary_objects)
            return std::nullopt;
        plist_from_bin(bytes->data(), length, &root);
    } else {
        plist_from_xml(bytes->data(), length, &root);
    }
    PlistPtr owner(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return std::nullopt;
    if (auto version = version_value(root, "CFBundleShortVersionString"))
        return version;
    return version_value(root, "CFBundleVersion");
}

}  // namespace lt::library
