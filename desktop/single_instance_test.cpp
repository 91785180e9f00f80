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

// Also below a home folder whose path is longer than a socket's address can hold.
TEST(SingleInstance, ASecondClaimForwardsItsLaunchAndTheNameFreesWithTheHolder) {
    InstanceFolder temp;
    const std::filesystem::path deep =
        temp.path() / std::string(100, 'h') / std::string(100, 'o') / ".cache" / "lt.instance";
    std::filesystem::create_directories(deep);
    ASSERT_GT(deep.native().size(), 200u);
    for (const std::filesystem::path& name : {temp.path(), deep}) {
        SCOPED_TRACE(name.native());
        auto first = claim_single_instance(name, {{"first"}, "/"});
        ASSERT_TRUE(first.has_value()) << first.error().message;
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
        EXPECT_TRUE(std::filesystem::is_socket(name / "instance"));

        first->reset();  // the holder ends (its socket file stays, as after a crash)
        auto again = claim_single_instance(name, {{"again"}, "/"});
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(*again);
    }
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

// The instance lives where only this user can bind: in the runtime folder, else in the user's
// own cache folder, whatever another user has made in the shared folders.
TEST(SingleInstance, TheFolderIsThisUsersAlone) {
    InstanceFolder runtime;
    InstanceFolder home;
    const std::string id = fmt::format("lt.single-instance-test.{}", getpid());
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto in_runtime = single_instance_folder(id);
    ASSERT_TRUE(in_runtime) << in_runtime.error().message;
    EXPECT_EQ(*in_runtime, runtime.path() / id);
    EXPECT_EQ(std::filesystem::status(*in_runtime).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0700));

    // Without a runtime folder, where the old fallback in /tmp was: something of another's,
    // or a file that's no folder at all.
    const std::filesystem::path squatted = fmt::format("/tmp/{}-{}", id, getuid());
    std::filesystem::remove_all(squatted);
    if (getuid() == 0) {
        pid_t squatter = spawn([&] {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 3;
            return mkdir(squatted.c_str(), 0777) == 0 ? 0 : 2;
        });
        ASSERT_EQ(exit_code(squatter), 0);
    } else {
        test_support::write_text(squatted, "taken");
    }
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_CACHE_HOME");
    const char* old_home = getenv("HOME");
    const std::string own_home = old_home ? old_home : "";
    setenv("HOME", home.path().c_str(), 1);
    auto mode = [](const std::filesystem::path& path) {
        return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
    };
    auto in_cache = single_instance_folder(id);
    ASSERT_TRUE(in_cache) << in_cache.error().message;
    EXPECT_EQ(*in_cache, home.path() / ".cache" / id / "single-instance");
    EXPECT_EQ(mode(*in_cache), std::filesystem::perms(0700));
    EXPECT_EQ(mode(home.path() / ".cache"), std::filesystem::perms(0700)) << "made private";
    auto claimed = claim_single_instance(*in_cache, SecondLaunch{{"loomtide"}, "/"});
    ASSERT_TRUE(claimed) << claimed.error().message;
    EXPECT_TRUE(*claimed);
    claimed->reset();

    // The user's cache folder open to all, as usual, and the application's opened up by the
    // web view, which keeps its cache there: the instance still has its own, and neither
    // folder is changed.
    std::filesystem::permissions(home.path() / ".cache", std::filesystem::perms(0755));
    std::filesystem::permissions(home.path() / ".cache" / id, std::filesystem::perms(0755));
    auto again = single_instance_folder(id);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, *in_cache);
    EXPECT_EQ(mode(home.path() / ".cache"), std::filesystem::perms(0755));
    EXPECT_EQ(mode(home.path() / ".cache" / id), std::filesystem::perms(0755));
    std::filesystem::remove_all(squatted);
    if (old_home)
        setenv("HOME", own_home.c_str(), 1);
}

}  // namespace
}  // namespace lt::desktop
