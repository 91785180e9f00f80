#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace lt::platform {
namespace {

using namespace std::chrono_literals;

// This test process as the client.
const PeerRule this_process = [](const PeerCredentials& peer) { return peer.pid == getpid(); };

std::string unique_pipe_name() {
    static int counter = 0;
    return std::string(R"(\\.\pipe\com.fernhollowsoundguild.loomtide.helper-)") + "test" +
           std::to_string(getpid()) + "-" + std::to_string(counter++);
}

TEST(LocalSocket, NameDropsThePipePrefix) {
    EXPECT_EQ(local_socket_name(R"(\\.\pipe\com.example-1)"), "com.example-1");
    EXPECT_EQ(local_socket_name("plain"), "plain");
}

TEST(LocalSocket, OneClientWithCredentialsOnBothEnds) {
    std::string name = unique_pipe_name();
    auto listener = LocalListener::listen(name);
    ASSERT_TRUE(listener) << listener.error().message;
    // The name is taken while the listener lives.
    EXPECT_FALSE(LocalListener::listen(name));

    auto client = connect_local(name);
    ASSERT_TRUE(client) << client.error().message;
    auto server = listener->accept_one(1s, this_process);
    ASSERT_TRUE(server) << server.error().message;

    for (int fd : {client->get(), server->get()}) {
        auto cred = peer_credentials(fd);
        ASSERT_TRUE(cred);
        EXPECT_EQ(cred->uid, geteuid());
        EXPECT_EQ(cred->pid, getpid());
    }
    // After its one client the listener is gone: nobody else gets through.
    EXPECT_FALSE(connect_local(name));
}

TEST(LocalSocket, AcceptTimesOutWithoutClientAndConnectFailsWithoutServer) {
    auto listener = LocalListener::listen(unique_pipe_name());
    ASSERT_TRUE(listener);
    auto none = listener->accept_one(10ms, this_process);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "timed_out");

    auto missing = connect_local(unique_pipe_name());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Connection refused");
}

// A child that connects to `name` as `uid` (when not -1), writes `says` and then waits until the
// server closes its end. Returns the child's pid once it is connected.
pid_t connect_in_child(const std::string& name, int uid, std::string_view says) {
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    pid_t child = ::fork();
    if (child == 0) {
        if (uid >= 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
            _exit(3);
        auto client = connect_local(name);
        (void)!::write(ready[1], "x", 1);
        if (!client)
            _exit(4);
        // The server may already have turned this client away: a failed write, not SIGPIPE.
        (void)!::send(client->get(), says.data(), says.size(), MSG_NOSIGNAL);
        char byte;
        while (::read(client->get(), &byte, 1) > 0) {
        }
        _exit(0);
    }
    char byte;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return child;
}

int exit_code(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalSocket, StrangersAreTurnedAwayAndTheWaitGoesOn) {
    // Another user (when we may become one) and then another process of ours connect before
    // the expected client; each is disconnected and the expected one is served.
    const bool root = geteuid() == 0;
    std::string name = unique_pipe_name();
    auto listener = LocalListener::listen(name);
    ASSERT_TRUE(listener);
    pid_t other_user = root ? connect_in_child(name, 65534, R"({"ok":true})") : -1;
    pid_t stranger = connect_in_child(name, -1, R"({"ok":true})");
    pid_t expected = connect_in_child(name, -1, "real");
    const uid_t me = geteuid();
    auto client = listener->accept_one(
        5s, [&](const PeerCredentials& peer) { return peer.uid == me && peer.pid == expected; });
    ASSERT_TRUE(client) << client.error().message;
    char got[4] = {};
    ASSERT_EQ(::read(client->get(), got, sizeof got), 4);
    EXPECT_EQ(std::string_view(got, 4), "real");
    client->reset();
    EXPECT_EQ(exit_code(expected), 0);
    // The strangers were let go without being read, as their ended waits show.
    EXPECT_EQ(exit_code(stranger), 0);
    if (root) {
        EXPECT_EQ(exit_code(other_user), 0);
    }
    EXPECT_FALSE(connect_local(name)) << "the listener stops after its client";

    // Only strangers until the deadline: a time-out, not a stranger's connection.
    std::string second = unique_pipe_name();
    auto lone = LocalListener::listen(second);
    ASSERT_TRUE(lone);
    pid_t squatter = connect_in_child(second, -1, R"({"ok":true})");
    auto none = lone->accept_one(200ms, [](const PeerCredentials&) { return false; });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "timed_out");
    EXPECT_EQ(exit_code(squatter), 0);
}

TEST(LocalSocket, CappedReadDrainsALongerWriter) {
    std::string name = unique_pipe_name();
    auto listener = LocalListener::listen(name);
    ASSERT_TRUE(listener);
    auto client = connect_local(name);
    ASSERT_TRUE(client);
    auto server = listener->accept_one(1s, this_process);
    ASSERT_TRUE(server);

    // The writer sends three times the limit; it must finish although only the limit is kept.
    std::thread writer([fd = client->release()] {
        std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 3; ++i) {
            std::size_t done = 0;
            while (done < chunk.size()) {
                ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    });
    auto read = read_capped(server->get(), 1 << 20);
    writer.join();
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->truncated);
    EXPECT_LE(read->bytes.size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace lt::platform
