#include <sys/statvfs.h>

#include <cerrno>

#include "platform/free_space.h"

namespace lt::platform {

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) {
    struct statvfs info {};
    int rc;
    do {
        rc = ::statvfs(path.c_str(), &info);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace lt::platform
