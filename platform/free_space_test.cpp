#include "platform/free_space.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/unique_fd.h"
#include "tests/support/files.h"

#ifndef SYS_quotactl_fd
#define SYS_quotactl_fd 443
#endif

namespace {

// Quotas as the kernel reports them for the file system of one device, standing in where the
// kernel has no quota support (ext4 and xfs then refuse a quota mount); while none is set the
// kernel answers.
struct FakeQuotas {
    dev_t device = 0;
    std::map<std::pair<int, unsigned>, dqblk> limits;  // by quota type and id
};
std::optional<FakeQuotas> fake_quotas;

}  // namespace

// This program's system calls by number pass here first: the quota question of the space check
// is answered from `fake_quotas` while it is set, and everything else goes to the kernel. A call
// of fewer than six arguments has the rest read from its caller's frame, only to be passed on
// unused: not for the address sanitizer to see.
extern "C" __attribute__((no_sanitize("address"))) long syscall(long number, ...) noexcept {
    va_list list;
    va_start(list, number);
    long args[6];
    for (long& arg : args) arg = va_arg(list, long);
    va_end(list);
    if (number == SYS_quotactl_fd && fake_quotas) {
        const auto command = static_cast<unsigned>(args[1]);
        struct stat st {};
        if (::fstat(static_cast<int>(args[0]), &st) == 0 && st.st_dev == fake_quotas->device &&
            (command >> SUBCMDSHIFT) == Q_GETQUOTA) {
            auto found = fake_quotas->limits.find(
                {static_cast<int>(command & SUBCMDMASK), static_cast<unsigned>(args[2])});
            if (found == fake_quotas->limits.end()) {
                errno = ESRCH;
                return -1;
            }
            *reinterpret_cast<dqblk*>(args[3]) = found->second;
            return 0;
        }
    }
    // Found without a guarded static: the guard may wait through syscall itself.
    using Syscall = long (*)(long, ...);
    static std::atomic<Syscall> kernel{nullptr};
    Syscall call = kernel.load(std::memory_order_acquire);
    if (call == nullptr) {
        call = reinterpret_cast<Syscall>(::dlsym(RTLD_NEXT, "syscall"));
        kernel.store(call, std::memory_order_release);
    }
    return call(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

namespace lt::platform {
namespace {

using test_support::TempDir;

// What the user's and their group's quotas leave, as the kernel reports them: the lower hard
// limit less what is used counts, a soft limit alone holds nothing back, and another user's
// quota is none of this user's.
TEST(VolumeSpace, TheLowerHardLimitOfTheUsersAndTheGroupsQuotaIsWhatIsLeft) {
    TempDir dir;
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    auto plain = volume_space(dir.path());
    constexpr std::uint64_t mib = 1ull << 20;
    if (!plain || plain->available < 256 * mib)
        GTEST_SKIP() << "the temporary folder's disk is nearly full";
    auto quota = [](std::uint64_t hard, std::uint64_t soft, std::uint64_t used,
                    unsigned valid = QIF_ALL) {
        dqblk q{};
        q.dqb_bhardlimit = hard / 1024;  // blocks of 1 KiB
        q.dqb_bsoftlimit = soft / 1024;
        q.dqb_curspace = used;  // bytes
        q.dqb_valid = valid;
        return q;
    };
    const unsigned user = ::getuid(), group = ::getgid();
    struct Case {
        const char* what;
        std::map<std::pair<int, unsigned>, dqblk> limits;
        std::optional<std::uint64_t> left;  // none: the disk's free space
    };
    const Case cases[] = {
        {"no quota here", {}, std::nullopt},
        {"the user's hard limit", {{{USRQUOTA, user}, quota(20 * mib, 0, 4 * mib)}}, 16 * mib},
        {"the group's lower one",
         {{{USRQUOTA, user}, quota(20 * mib, 0, 4 * mib)},
          {{GRPQUOTA, group}, quota(10 * mib, 0, 4 * mib)}},
         6 * mib},
        {"the user's lower one",
         {{{USRQUOTA, user}, quota(7 * mib, 0, 4 * mib)},
          {{GRPQUOTA, group}, quota(10 * mib, 0, 4 * mib)}},
         3 * mib},
        {"used beyond the limit", {{{USRQUOTA, user}, quota(2 * mib, 0, 4 * mib)}}, 0},
        {"a soft limit alone", {{{USRQUOTA, user}, quota(0, 8 * mib, 4 * mib)}}, std::nullopt},
        {"limits not reported",
         {{{USRQUOTA, user}, quota(2 * mib, 0, 0, QIF_USAGE)}},
         std::nullopt},
        {"another user's", {{{USRQUOTA, user + 1}, quota(2 * mib, 0, 0)}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_quotas = FakeQuotas{st.st_dev, c.limits};
        auto space = volume_space(dir.path() / "not" / "made" / "yet");
        fake_quotas.reset();
        ASSERT_TRUE(space);
        if (c.left)
            EXPECT_EQ(space->available, *c.left);
        else
            EXPECT_GT(space->available, 128 * mib);
    }
}

TEST(VolumeSpace, AFolderNotMadeYetCountsOnTheVolumeThatWillHoldIt) {
    TempDir dir;
    auto here = volume_space(dir.path());
    ASSERT_TRUE(here);
    auto below = volume_space(dir.path() / "not" / "made" / "yet");
    ASSERT_TRUE(below);
    EXPECT_EQ(below->device, here->device);

    // Nothing can be made below a file, and a relative path names no volume.
    test_support::write_text(dir.path() / "file", "x");
    EXPECT_FALSE(volume_space(dir.path() / "file" / "below"));
    EXPECT_FALSE(volume_space("relative/folder"));
}

// A 1 MB disk mounted below the temporary folder: a folder on it, or still to be made on it,
// counts on that disk, not on the one above it.
TEST(VolumeSpace, AFolderOnAnotherDiskCountsOnThatDisk) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small disk needs root";
    TempDir dir;
    const std::filesystem::path disk = dir.path() / "disk";
    std::filesystem::create_directories(disk);
    pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("lt-small", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
            ::_exit(77);
        auto outside = volume_space(dir.path());
        auto inside = volume_space(disk / "VST3" / "Demo.vst3");
        bool apart = outside && inside && inside->device != outside->device;
        bool small = inside && inside->available > 900'000 && inside->available <= 1'048'576;
        ::_exit(apart && small ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "mounting was refused here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A home on btrfs whose subvolume has a qgroup limit of 20 MiB on a disk of 300 MiB: the space
// a folder there may still take is what the limit leaves, not what the disk has free.
TEST(VolumeSpace, AQgroupLimitCountsAsTheSpaceLeft) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a btrfs image needs root";
    if (std::system("command -v mkfs.btrfs >/dev/null && command -v btrfs >/dev/null") != 0)
        GTEST_SKIP() << "btrfs-progs (mkfs.btrfs, btrfs) is missing";
    TempDir dir;
    const std::filesystem::path image = dir.path() / "home.img";
    const std::filesystem::path disk = dir.path() / "disk";
    std::filesystem::create_directories(disk);
    {
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 300ull << 20);
    }
    const std::string mkfs = "mkfs.btrfs -q " + image.native() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(mkfs.c_str()), 0);
    pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        const std::string mount =
            "mount -o loop " + image.native() + " " + disk.native() + " >/dev/null 2>&1";
        if (std::system(mount.c_str()) != 0)
            ::_exit(78);
        const std::filesystem::path home = disk / "home";
        const std::string setup = "btrfs quota enable " + disk.native() +
                                  " && btrfs subvolume create " + home.native() +
                                  " && btrfs qgroup limit 20M " + home.native() + " >/dev/null";
        bool limited = std::system((setup + " >/dev/null 2>&1").c_str()) == 0;
        test_support::write_text(home / "used", std::string(4 << 20, 'x'));
        ::sync();
        auto inside = volume_space(home / "user" / ".local" / "share");
        auto plain = volume_space(disk);
        int code = !limited                                           ? 3
                   : !inside || !plain                                ? 4
                   : plain->available < (200ull << 20)                ? 5
                   : inside->available > (20ull << 20) - (4ull << 20) ? 6
                   : inside->available < (20ull << 20) - (6ull << 20) ? 7
                                                                      : 0;
        ::umount2(disk.c_str(), MNT_DETACH);
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)
        GTEST_SKIP() << "a mount namespace or a loop device was refused here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Sets the hard and soft limits on space of one user or group on the file system of `fd`.
bool set_quota(int fd, int type, unsigned id, std::uint64_t hard, std::uint64_t soft) {
    dqblk quota{};
    quota.dqb_bhardlimit = hard / 1024;  // in blocks of 1 KiB
    quota.dqb_bsoftlimit = soft / 1024;
    quota.dqb_valid = QIF_BLIMITS;
    return ::syscall(SYS_quotactl_fd, fd, QCMD(Q_SETQUOTA, type), id, &quota) == 0;
}

// A home on ext4 with user and group quotas (a 64 MiB disk): a user who holds 4 MiB there may
// still take what the lower hard limit of their own and their group's leaves; a soft limit alone
// holds nothing back.
TEST(VolumeSpace, AUserOrGroupQuotaCountsAsTheSpaceLeft) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting an ext4 image needs root";
    TempDir dir;
    const std::filesystem::path image = dir.path() / "home.img";
    const std::filesystem::path disk = dir.path() / "disk";
    std::filesystem::create_directories(disk);
    {
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 64ull << 20);
    }
    const std::string mkfs = "mkfs.ext4 -q -F -O quota -E quotatype=usrquota:grpquota " +
                             image.native() + " >/dev/null 2>&1";
    if (std::system(mkfs.c_str()) != 0)
        GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is missing or too old for quotas";
    constexpr unsigned user = 61'234;  // nobody's: the test's own
    constexpr std::uint64_t mib = 1ull << 20;
    struct Case {
        const char* what;
        std::uint64_t user_hard, user_soft, group_hard;
        std::uint64_t least, most;  // what the user may still take
    };
    const Case cases[] = {
        {"the user's limit", 20 * mib, 0, 0, 15 * mib, 16 * mib},
        {"the group's lower limit", 20 * mib, 0, 10 * mib, 5 * mib, 6 * mib},
        {"a soft limit alone", 0, 8 * mib, 0, 40 * mib, 64 * mib},
        {"used beyond the limit", 2 * mib, 0, 0, 0, 0},
    };
    pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        // A kernel built without quota support refuses the mount.
        const std::string mount = "mount -o loop,usrquota,grpquota " + image.native() + " " +
                                  disk.native() + " >/dev/null 2>&1";
        if (std::system(mount.c_str()) != 0)
            ::_exit(78);
        const std::filesystem::path home = disk / "home";
        std::filesystem::create_directories(home);
        test_support::write_text(home / "used", std::string(4 << 20, 'x'));
        ::sync();
        int code = 0;
        UniqueFd fd(::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd || ::chown(home.c_str(), user, user) != 0 ||
            ::chown((home / "used").c_str(), user, user) != 0)
            code = 3;
        for (std::size_t i = 0; code == 0 && i < std::size(cases); ++i) {
            const Case& c = cases[i];
            if (!set_quota(fd.get(), USRQUOTA, user, c.user_hard, c.user_soft) ||
                !set_quota(fd.get(), GRPQUOTA, user, c.group_hard, 0)) {
                code = 4;
                break;
            }
            // Asked as the user, whose own quota needs no privilege to read.
            pid_t asker = ::fork();
            if (asker == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                    ::setresuid(user, user, user) != 0)
                    ::_exit(1);
                auto inside = volume_space(home / "user" / ".local" / "share");
                ::_exit(inside && inside->available >= c.least && inside->available <= c.most ? 0
                                                                                              : 1);
            }
            int status = 0;
            if (::waitpid(asker, &status, 0) != asker || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0)
                code = 10 + static_cast<int>(i);
        }
        fd.reset();
        ::umount2(disk.c_str(), MNT_DETACH);
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)
        GTEST_SKIP() << "a mount namespace, a loop device or quotas (the kernel's) were refused "
                        "here";
    const int code = WEXITSTATUS(status);
    EXPECT_EQ(code, 0) << (code >= 10 ? cases[code - 10].what : "setting up the quotas");
}

}  // namespace
}  // namespace lt::platform
