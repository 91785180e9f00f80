#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace lt::platform {
namespace {

using namespace std::chrono_literals;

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
    auto server = listener->accept_one(1s);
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
    auto none = listener->accept_one(10ms);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "timed_out");

    auto missing = connect_local(unique_pipe_name());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Connection refused");
}

TEST(LocalSocket, CappedReadDrainsALongerWriter) {
    std::string name = unique_pipe_name();
    auto listener = LocalListener::listen(name);
    ASSERT_TRUE(listener);
    auto client = connect_local(name);
    ASSERT_TRUE(client);
    auto server = listener->accept_one(1s);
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
