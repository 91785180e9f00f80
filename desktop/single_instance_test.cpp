#include "desktop/single_instance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/files.h"

namespace lt::desktop {
namespace {

// A private folder of this user's for one test's instance.
using InstanceFolder = test_support::TempDir;

int connect_to(const std::filesystem::path& folder) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (folder / "instance").string();
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Runs `body` in a child process; answers its pid.
template <class F>
pid_t spawn(F body) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

int exit_code(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

TEST(SingleInstance, LaunchRoundTripsThroughItsWireForm) {
    SecondLaunch launch{{"/opt/loomtide", "loomtide://product/tandrel", "with space", "ünï"},
                        "/home/u"};
    EXPECT_EQ(decode_launch(encode_launch(launch)), launch);
    SecondLaunch empty{{}, ""};
    EXPECT_EQ(decode_launch(encode_launch(empty)), empty);
    EXPECT_FALSE(decode_launch("no terminator"));
}

TEST(SingleInstance, ASecondClaimForwardsItsLaunchAndTheNameFreesWithTheHolder) {
    InstanceFolder folder;
    const auto& name = folder.path();
    auto first = claim_single_instance(name, {{"first"}, "/"});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(*first);

    const SecondLaunch second{{"/opt/loomtide", "loomtide://library"}, "/tmp"};
    pid_t child = spawn([&] {
        auto r = claim_single_instance(name, second);
        return r && !*r ? 0 : 1;  // forwarded and acknowledged
    });
    ASSERT_TRUE(readable((*first)->fd(), 5000));
    auto got = (*first)->accept_one();
    EXPECT_EQ(exit_code(child), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, second);

    first->reset();  // the holder ends (its socket file stays, as after a crash)
    auto again = claim_single_instance(name, {{"again"}, "/"});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again);
}

TEST(SingleInstance, PeersThatAreNotOursGetNoAnswer) {
    InstanceFolder folder;
    auto holder = claim_single_instance(folder.path(), {{"first"}, "/"});
    ASSERT_TRUE(holder && *holder);

    // A malformed message: dropped without the acknowledgement.
    pid_t garbage = spawn([&] {
        int fd = connect_to(folder.path());
        if (fd < 0)
            return 2;
        const char bad[] = "\xff\xff\xff\x7fjunk";
        (void)!write(fd, bad, sizeof bad - 1);
        char ack[2];
        return read(fd, ack, 2) == 2 ? 1 : 0;
    });
    ASSERT_TRUE(readable((*holder)->fd(), 5000));
    EXPECT_FALSE((*holder)->accept_one());
    EXPECT_EQ(exit_code(garbage), 0);

    if (getuid() != 0)
        GTEST_SKIP() << "another user id needs root";
    // Another user can't even reach the socket, let alone hand it a launch.
    pid_t stranger = spawn([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 3;
        if (connect_to(folder.path()) >= 0)
            return 1;
        auto r = claim_single_instance(folder.path(), {{"/opt/loomtide", "loomtide://x"}, "/"});
        return r ? 1 : 0;
    });
    EXPECT_EQ(exit_code(stranger), 0);
    EXPECT_FALSE(readable((*holder)->fd(), 0));
}

TEST(SingleInstance, ASilentPeerHoldsUpNoLaterLaunch) {
    InstanceFolder folder;
    auto holder = claim_single_instance(folder.path(), {{"first"}, "/"});
    ASSERT_TRUE(holder && *holder);
    int silent = connect_to(folder.path());
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(readable((*holder)->fd(), 5000));
    auto first = (*holder)->accept_peer();
    ASSERT_TRUE(first);
    std::atomic<bool> silent_done{false};
    std::thread reader([&, fd = *first] {
        EXPECT_FALSE(read_launch(fd));
        silent_done = true;
    });

    const SecondLaunch second{{"/opt/loomtide", "loomtide://library"}, "/tmp"};
    pid_t child = spawn([&] {
        auto r = claim_single_instance(folder.path(), second);
        return r && !*r ? 0 : 1;
    });
    ASSERT_TRUE(readable((*holder)->fd(), 5000));
    auto got = (*holder)->accept_one();
    EXPECT_FALSE(silent_done.load()) << "the later launch waited for the silent peer";
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, second);
    EXPECT_EQ(exit_code(child), 0);
    reader.join();
    close(silent);
}

// The instance lives where only this user can bind: in the runtime folder, or in a folder of
// /tmp that must turn out to be this user's alone.
TEST(SingleInstance, TheFolderIsThisUsersAlone) {
    InstanceFolder runtime;
    const std::string id = fmt::format("lt.single-instance-test.{}", getpid());
    const std::filesystem::path fallback = fmt::format("/tmp/{}-{}", id, getuid());
    std::filesystem::remove_all(fallback);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto in_runtime = single_instance_folder(id);
    ASSERT_TRUE(in_runtime) << in_runtime.error().message;
    EXPECT_EQ(*in_runtime, runtime.path() / id);
    EXPECT_EQ(std::filesystem::status(*in_runtime).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0700));

    unsetenv("XDG_RUNTIME_DIR");
    auto in_tmp = single_instance_folder(id);
    ASSERT_TRUE(in_tmp) << in_tmp.error().message;
    EXPECT_EQ(*in_tmp, fallback);
    std::filesystem::remove_all(fallback);

    if (getuid() != 0)
        GTEST_SKIP() << "another user id needs root";
    // Another user made the /tmp folder first: refused, never shared.
    pid_t squatter = spawn([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 3;
        return mkdir(fallback.c_str(), 0777) == 0 ? 0 : 2;
    });
    ASSERT_EQ(exit_code(squatter), 0);
    auto taken = single_instance_folder(id);
    EXPECT_FALSE(taken);
    std::filesystem::remove_all(fallback);
}

}  // namespace
}  // namespace lt::desktop
