#include "platform/free_space.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/files.h"

namespace lt::platform {
namespace {

using test_support::TempDir;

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

}  // namespace
}  // namespace lt::platform
