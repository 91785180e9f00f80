#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/unique_fd.h"
#include "platform/free_space.h"

// quotactl_fd (Linux 5.14) asks about the file system of an open file, without the device path
// that quotactl needs. Its number is the same on every architecture.
#ifndef SYS_quotactl_fd
#define SYS_quotactl_fd 443
#endif

namespace lt::platform {

namespace {

constexpr std::uint64_t no_limit = ~std::uint64_t{0};
// The object id of a subvolume's top folder (btrfs_tree.h's BTRFS_FIRST_FREE_OBJECTID).
constexpr std::uint64_t first_free_object_id = 256;

// What this user's (or group's) quota on the file system of `fd` still allows, where a hard
// limit on space is set.
std::uint64_t quota_left(int fd) {
    std::uint64_t left = no_limit;
    const std::pair<int, unsigned> owners[] = {{USRQUOTA, ::getuid()}, {GRPQUOTA, ::getgid()}};
    for (const auto& [type, id] : owners) {
        dqblk quota{};
        if (::syscall(SYS_quotactl_fd, fd, QCMD(Q_GETQUOTA, type), id, &quota) != 0)
            continue;  // no quotas here, or none of this kind
        if ((quota.dqb_valid & QIF_BLIMITS) == 0 || quota.dqb_bhardlimit == 0)
            continue;
        const std::uint64_t limit = quota.dqb_bhardlimit * 1024;  // in blocks of 1 KiB
        left = std::min(left, limit > quota.dqb_curspace ? limit - quota.dqb_curspace : 0);
    }
    return left;
}

std::optional<std::uint64_t> read_number(const std::string& path) {
    std::ifstream in(path);
    unsigned long long n = 0;
    if (!(in >> n))
        return std::nullopt;
    return n;
}

// What the qgroup of the btrfs subvolume holding `fd` still allows, where it has a limit: the
// file system's own figures in sysfs, readable by every user.
std::uint64_t qgroup_left(int fd) {
    btrfs_ioctl_fs_info_args info{};
    if (::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0)
        return no_limit;
    // The subvolume's id; this one question needs no privilege.
    btrfs_ioctl_ino_lookup_args lookup{};
    lookup.objectid = first_free_object_id;
    if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &lookup) != 0)
        return no_limit;
    const unsigned char* u = info.fsid;
    char uuid[37];
    std::snprintf(uuid, sizeof uuid,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    const std::string qgroup = std::string("/sys/fs/btrfs/") + uuid + "/qgroups/0_" +
                               std::to_string(static_cast<unsigned long long>(lookup.treeid)) + "/";
    std::uint64_t left = no_limit;
    for (const auto& [max, used] :
         {std::pair{"max_referenced", "referenced"}, std::pair{"max_exclusive", "exclusive"}}) {
        auto limit = read_number(qgroup + max);
        auto taken = read_number(qgroup + used);
        if (!limit || !taken || *limit == 0 || *limit == no_limit)
            continue;
        left = std::min(left, *limit > *taken ? *limit - *taken : 0);
    }
    return left;
}

}  // namespace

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
            VolumeSpace space{st.st_dev,
                              static_cast<std::uint64_t>(info.f_bavail) *
                                  static_cast<std::uint64_t>(info.f_frsize),
                              static_cast<std::uint64_t>(info.f_frsize)};
            // A quota may allow less than the disk has free.
            // Asked through the folder (of a file, the one that holds it): opening anything
            // else could act by itself.
            const std::filesystem::path folder = S_ISDIR(st.st_mode) ? at : at.parent_path();
            UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (fd) {
                space.available = std::min(space.available, quota_left(fd.get()));
                struct statfs kind {};
                if (::fstatfs(fd.get(), &kind) == 0 &&
                    kind.f_type == static_cast<decltype(kind.f_type)>(BTRFS_SUPER_MAGIC))
                    space.available = std::min(space.available, qgroup_left(fd.get()));
            }
            return space;
        }
        // Only a missing folder is looked past: anything else (no right to look) says nothing
        // of where the path would be.
        if (errno != ENOENT || at.parent_path() == at || at.parent_path().empty())
            return std::nullopt;
        at = at.parent_path();
    }
}

}  // namespace lt::platform
