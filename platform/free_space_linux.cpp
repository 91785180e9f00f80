#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/free_space.h"

namespace lt::platform {

std::optional<VolumeSpace> volume_space(const std::filesystem::path& path) {
    std::filesystem::path at = path;
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            struct statvfs info {};
            int rc;
            do {
                rc = ::statvfs(at.c_str(), &info);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0)
                return std::nullopt;
            return VolumeSpace{st.st_dev,
                               static_cast<std::uint64_t>(info.f_bavail) *
                                   static_cast<std::uint64_t>(info.f_frsize),
                               static_cast<std::uint64_t>(info.f_frsize)};
        }
        // Only a missing folder is looked past: anything else (no right to look) says nothing
        // of where the path would be.
        if (errno != ENOENT || at.parent_path() == at || at.parent_path().empty())
            return std::nullopt;
        at = at.parent_path();
    }
}

}  // namespace lt::platform
