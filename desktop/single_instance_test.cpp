#include "desktop/single_instance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace lt::desktop {
namespace {

std::string unique_name() {
    return single_instance_name(fmt::format("lt.single-instance-test.{}", getpid()), getuid());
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
    EXPECT_EQ(single_instance_name("com.example.app", 1000), "com.example.app-si-1000");
}

TEST(SingleInstance, ASecondClaimForwardsItsLaunchAndTheNameFreesWithTheHolder) {
    const std::string name = unique_name();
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

    first->reset();  // the holder ends: the next claim holds the name
    auto again = claim_single_instance(name, {{"again"}, "/"});
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again);
}

TEST(SingleInstance, PeersThatAreNotOursGetNoAnswer) {
    const std::string name = unique_name();
    auto holder = claim_single_instance(name, {{"first"}, "/"});
    ASSERT_TRUE(holder && *holder);

    // A malformed message: dropped without the acknowledgement.
    pid_t garbage = spawn([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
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
    // Another user reaching our name: turned away, and that launch is not forwarded.
    pid_t stranger = spawn([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 3;
        auto r = claim_single_instance(name, {{"/opt/loomtide", "loomtide://updates"}, "/"});
        return r ? 1 : 0;  // the holder does not acknowledge
    });
    ASSERT_TRUE(readable((*holder)->fd(), 5000));
    EXPECT_FALSE((*holder)->accept_one());
    EXPECT_EQ(exit_code(stranger), 0);
}

// Another user holding our name first (the abstract namespace is everyone's): our launch must
// not be handed to it, even though it answers as our instance would.
TEST(SingleInstance, AHolderOfAnotherUserGetsNothing) {
    if (getuid() != 0)
        GTEST_SKIP() << "another user id needs root";
    const std::string name = unique_name();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t squatter = spawn([&] {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 3;
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 4) != 0)
            return 2;
        (void)!write(ready[1], "x", 1);
        if (!readable(fd, 10000))
            return 2;
        int conn = accept(fd, nullptr, nullptr);
        char buffer[4096];
        ssize_t n = 0, total = 0;
        while (readable(conn, 500) && (n = read(conn, buffer, sizeof buffer)) > 0) total += n;
        if (total == 0)
            return 0;
        (void)!write(conn, "ok", 2);  // as the real holder would
        return 1;
    });
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    auto claim = claim_single_instance(name, {{"/opt/loomtide", "loomtide://signin?code=c"}, "/"});
    EXPECT_FALSE(claim.has_value());
    EXPECT_EQ(exit_code(squatter), 0) << "the launch reached the other user's socket";
}

}  // namespace
}  // namespace lt::desktop
