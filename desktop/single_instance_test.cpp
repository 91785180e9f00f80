#include "desktop/single_instance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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

// Launchers of one data folder are one instance, whatever $XDG_RUNTIME_DIR and the cache folder
// say: the instance lives in the data folder, which only this user may change.
TEST(SingleInstance, OneDataFolderIsOneInstanceWhateverTheEnvironment) {
    InstanceFolder home;
    InstanceFolder runtime;
    const std::filesystem::path data = home.path() / "share" / "lt.instance-test";
    auto mode = [](const std::filesystem::path& path) {
        return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
    };
    // Another user's folder in a cache folder both may write, where an earlier fallback was.
    const std::filesystem::path shared_cache = home.path() / "shared-cache";
    std::filesystem::create_directories(shared_cache / "lt.instance-test" / "single-instance");
    if (getuid() == 0) {
        for (const auto& folder : {shared_cache / "lt.instance-test",
                                   shared_cache / "lt.instance-test" / "single-instance"})
            ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    std::filesystem::permissions(shared_cache, std::filesystem::perms::all);
    setenv("XDG_CACHE_HOME", shared_cache.c_str(), 1);

    std::vector<std::filesystem::path> found;
    for (bool with_runtime : {true, false}) {
        SCOPED_TRACE(with_runtime);
        if (with_runtime)
            setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        auto folder = single_instance_folder(data);
        ASSERT_TRUE(folder) << folder.error().message;
        found.push_back(*folder);
        EXPECT_EQ(mode(*folder), std::filesystem::perms(0700));
    }
    EXPECT_EQ(found[0], data / "instance");
    EXPECT_EQ(found[1], found[0]);
    // The data folder and the missing one above it were made this user's alone; the folder
    // that was there already is as it was.
    EXPECT_EQ(mode(data), std::filesystem::perms(0700));
    EXPECT_EQ(mode(data.parent_path()), std::filesystem::perms(0700));
    EXPECT_EQ(mode(home.path()), std::filesystem::perms(0700));
    // One claims it, the other hands over to it.
    auto holder = claim_single_instance(found[0], SecondLaunch{{"loomtide"}, "/"});
    ASSERT_TRUE(holder) << holder.error().message;
    ASSERT_TRUE(*holder);
    pid_t child = spawn([&] {
        auto second = claim_single_instance(found[1], SecondLaunch{{"loomtide", "again"}, "/"});
        return second && !*second ? 0 : 1;
    });
    ASSERT_TRUE(readable((*holder)->fd(), 5000));
    auto got = (*holder)->accept_one();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args, (std::vector<std::string>{"loomtide", "again"}));
    EXPECT_EQ(exit_code(child), 0);
    unsetenv("XDG_CACHE_HOME");
    unsetenv("XDG_RUNTIME_DIR");
}

// A data folder or an instance folder of another user's is refused with the folder named and
// what to do: nothing this user can put right.
TEST(SingleInstance, AFolderOfAnotherUserIsRefusedWithWhatToDo) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    InstanceFolder home;
    const std::filesystem::path theirs = home.path() / "theirs";
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    auto refused = single_instance_folder(theirs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "the data folder " + theirs.native() +
                  " belongs to another user, who could change what is kept there; remove it, or "
                  "set XDG_DATA_HOME to a folder of your own, and start again");

    const std::filesystem::path mine = home.path() / "mine";
    std::filesystem::create_directories(mine / "instance");
    ASSERT_EQ(chown((mine / "instance").c_str(), 65534, 65534), 0);
    refused = single_instance_folder(mine);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              (mine / "instance").native() +
                  " belongs to another user, who could reach this user's launcher through it; "
                  "have it removed (by an administrator) and start again");

    // Another user's link to a folder of this user's is no data folder of this user's.
    const std::filesystem::path linked = home.path() / "linked";
    std::filesystem::create_directory_symlink(mine, linked);
    ASSERT_EQ(lchown(linked.c_str(), 65534, 65534), 0);
    refused = single_instance_folder(linked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "the data folder " + linked.native() +
                  " is a link that another user made, who could point it elsewhere; remove it, "
                  "or set XDG_DATA_HOME to a folder of your own, and start again");
}

// What this user left where the instance folder goes (a data folder copied back with cp -r, a
// link, a file) is put right and said, and the instance works there at once.
TEST(SingleInstance, WhatThisUserLeftInTheWayIsPutRightAndSaid) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& instance)> leave;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"a folder others may enter",
         [](const auto& instance) {
             std::filesystem::create_directory(instance);
             std::filesystem::permissions(instance, std::filesystem::perms(0755));
         },
         "could be entered by other users (mode 755); it is now this user's alone"},
        {"a link to a folder",
         [](const auto& instance) {
             std::filesystem::create_directory(instance.parent_path() / "elsewhere");
             std::filesystem::create_directory_symlink(instance.parent_path() / "elsewhere",
                                                       instance);
         },
         "(a link), which was in the way"},
        {"a file", [](const auto& instance) { test_support::write_text(instance, "kept"); },
         "was not a folder; moved aside as"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstanceFolder data;
        const std::filesystem::path instance = data.path() / "instance";
        c.leave(instance);
        std::vector<std::string> notes;
        auto folder = single_instance_folder(data.path(), &notes);
        ASSERT_TRUE(folder) << folder.error().message;
        struct stat st {};
        ASSERT_EQ(lstat(instance.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find(instance.native()), std::string::npos) << notes[0];
        EXPECT_NE(notes[0].find(c.said), std::string::npos) << notes[0];
        auto holder = claim_single_instance(*folder, {{"loomtide"}, "/"});
        ASSERT_TRUE(holder && *holder);
    }
    // What a link pointed to, and a file's content, are kept.
    InstanceFolder data;
    test_support::write_text(data.path() / "instance", "kept");
    ASSERT_TRUE(single_instance_folder(data.path()));
    EXPECT_EQ(test_support::read_text(data.path() / "instance.old"), "kept");
}

}  // namespace
}  // namespace lt::desktop
