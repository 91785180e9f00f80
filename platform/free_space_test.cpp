#include "platform/free_space.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace lt::platform
