#include "platform/elevated_start.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/files.h"

namespace lt::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_program;

constexpr uid_t stranger = 65534;

// Runs `body` in a child process and answers its exit code.
int in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool becomes_stranger() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(stranger, stranger, stranger) == 0 &&
           ::setresuid(stranger, stranger, stranger) == 0;
}

// A folder of root's that only root may change, below the system's temporary folder (root's,
// sticky), with the helper at bin/loomtide-helper: root's and writable by root alone.
class RootOnly : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give files away";
        ::chmod(root_.c_str(), 0755);
        write_program(helper_, "#!/bin/sh\nexit 0\n");
        ::chmod(bin_.c_str(), 0755);
        if (auto usable = root_only_program(helper_); !usable)
            GTEST_SKIP() << "the temporary folder isn't root's alone: " << usable.error().message;
    }

    TempDir dir_;
    const fs::path root_ = dir_.path();
    const fs::path bin_ = root_ / "bin";
    const fs::path helper_ = bin_ / "loomtide-helper";
};

TEST_F(RootOnly, OnlyAProgramThatRootAloneCanReplaceIsElevated) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> change;
        std::string why;  // what the refusal names, after the path; empty: accepted
    };
    const Case cases[] = {
        {"root's alone", [](const fs::path&) {}, ""},
        {"the helper is a user's",
         [](const fs::path& r) { ::chown((r / "bin/loomtide-helper").c_str(), stranger, 0); },
         "/bin/loomtide-helper belongs to "},
        {"its folder is a user's (a per-user install)",
         [](const fs::path& r) { ::chown((r / "bin").c_str(), stranger, 0); }, "/bin belongs to "},
        {"a folder higher up is a user's",
         [](const fs::path& r) {
             fs::rename(r / "bin", r / "bin-kept");
             fs::create_directories(r / "home/bin");
             fs::rename(r / "bin-kept", r / "home/bin/inner");
             fs::create_symlink("home/bin/inner", r / "bin");
             ::chown((r / "home").c_str(), stranger, 0);
         },
         "/home belongs to "},
        {"its folder is writable by a group",
         [](const fs::path& r) { ::chmod((r / "bin").c_str(), 0775); },
         "/bin can be changed by the group "},
        {"its folder is writable by everyone",
         [](const fs::path& r) { ::chmod((r / "bin").c_str(), 0777); },
         "/bin can be changed by every user"},
        {"the helper is writable by everyone",
         [](const fs::path& r) { ::chmod((r / "bin/loomtide-helper").c_str(), 0757); },
         "/bin/loomtide-helper can be changed by every user"},
        {"a sticky shared folder, with the entry root's",
         [](const fs::path& r) { ::chmod((r / "bin").c_str(), 01777); }, ""},
        {"a sticky shared folder, with the entry a user's",
         [](const fs::path& r) {
             ::chmod((r / "bin").c_str(), 01777);
             ::chown((r / "bin/loomtide-helper").c_str(), stranger, 0);
         },
         "/bin/loomtide-helper belongs to "},
        {"a folder in its place",
         [](const fs::path& r) {
             fs::remove(r / "bin/loomtide-helper");
             fs::create_directory(r / "bin/loomtide-helper");
         },
         "/bin/loomtide-helper isn't a plain file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir.path();
        ::chmod(root.c_str(), 0755);
        write_program(root / "bin/loomtide-helper", "#!/bin/sh\nexit 0\n");
        ::chmod((root / "bin").c_str(), 0755);
        c.change(root);
        auto checked = root_only_program(root / "bin/loomtide-helper");
        if (c.why.empty()) {
            ASSERT_TRUE(checked) << checked.error().message;
            EXPECT_EQ(*checked, fs::canonical(root / "bin/loomtide-helper"));
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code, "helper_untrusted");
        const std::string& message = checked.error().message;
        EXPECT_TRUE(message.starts_with(
            "Loomtide won't run " + (root / "bin").string() +
            "/loomtide-helper with administrator rights: " + root.string() + c.why))
            << message;
        EXPECT_TRUE(
            message.ends_with(", so another program could have put its own in its place. "
                              "Install Loomtide where only root can change it (such as a "
                              "folder under /opt)."))
            << message;
    }
}

TEST_F(RootOnly, AProgramLinkedFromElsewhereIsCheckedWhereItIs) {
    // A link in a good folder to a helper in a user's folder is the user's helper.
    TempDir elsewhere;
    ::chmod(elsewhere.path().c_str(), 0755);
    const fs::path theirs = elsewhere.path() / "loomtide-helper";
    write_program(theirs, "#!/bin/sh\nexit 0\n");
    ::chown(elsewhere.path().c_str(), stranger, 0);
    fs::create_symlink(theirs, bin_ / "linked");
    auto refused = root_only_program(bin_ / "linked");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(elsewhere.path().string() + " belongs to "),
              std::string::npos)
        << refused.error().message;

    // A link to a good helper runs the helper itself, by its own path.
    fs::create_symlink(helper_, root_ / "short");
    auto accepted = root_only_program(root_ / "short");
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(*accepted, fs::canonical(helper_));
}

TEST_F(RootOnly, TheSystemElevatorStartsNothingItWouldNotTrust) {
    const fs::path ran = root_ / "ran";
    write_program(helper_, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
    ::chown(bin_.c_str(), stranger, 0);
    auto refused = system_elevator().start({helper_.string(), "apply"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "helper_untrusted");

    // Root's alone: as root, started directly (no prompt), as the same process.
    ::chown(bin_.c_str(), 0, 0);
    auto started = system_elevator().start({helper_.string(), "apply"});
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_FALSE(started->prompts);
    int status = 0;
    ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
    EXPECT_TRUE(fs::exists(ran));
}

// pkexec tells why it refused only on its standard error: the start keeps that for the caller,
// who tells a missing authentication agent (no prompt was ever shown) from a refusal. The
// stand-in pkexec says what the real one says, for an ordinary user.
TEST_F(RootOnly, WhatPkexecSaidIsKeptAndAMissingAgentIsToldApart) {
    struct Case {
        const char* what;
        std::string said;  // pkexec's words
        bool no_agent;
    };
    const Case cases[] = {
        {"no terminal for its own agent",
         "Error creating textual authentication agent: Error opening current controlling "
         "terminal for the process (`/dev/tty'): No such device or address",
         true},
        {"no agent found",
         "Error executing command as another user: No authentication agent found.", true},
        {"polkit says no",
         "Error executing command as another user: Not authorized\n\nThis incident has been "
         "reported.",
         false},
        {"a wrong password",
         "polkit-agent-helper-1: pam_authenticate failed: Authentication failure\n"
         "Error executing command as another user: Not authorized\n\nThis incident has been "
         "reported.",
         false},
    };
    const fs::path path = root_ / "path";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::write_text(path / "said", c.said + "\n");
        write_program(path / "pkexec",
                      "#!/bin/sh\n/bin/cat '" + (path / "said").string() + "' >&2\nexit 127\n");
        ::chmod(path.c_str(), 0755);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        int answer = in_child([&] {
            ::close(out[0]);
            if (!becomes_stranger() || ::setenv("PATH", path.c_str(), 1) != 0)
                return 3;
            auto started = system_elevator().start({helper_.string(), "apply"});
            int status = 0;
            if (!started || !started->prompts ||
                ::waitpid(started->pid, &status, 0) != started->pid || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 127)
                return 4;
            const std::string said = prompt_said(*started);
            (void)!::write(out[1], said.data(), said.size());
            return no_authentication_agent(said) ? 1 : 0;
        });
        ::close(out[1]);
        std::string said;
        char buffer[512];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            said.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        EXPECT_EQ(answer, c.no_agent ? 1 : 0);
        EXPECT_EQ(said, c.said);
    }
}

// pkexec is set-user-id: its real user is the caller's until the prompt is approved, and root
// from then on. A withdrawal ends it in the first state and can't touch it in the second.
TEST(Withdraw, EndsAPromptButNeverAProgramThatRunsAsRoot) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to stand in for pkexec's two states";
    struct Case {
        const char* name;
        bool prompts;
        bool target_is_stranger;  // the process's real user is the caller's (still prompting)
        bool withdrawn;
    };
    const Case cases[] = {
        {"the prompt is open", true, true, true},
        {"the program already runs as root", true, false, false},
        {"started directly, nothing prompts", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t target = ::fork();
        if (target == 0) {
            if (c.target_is_stranger && !becomes_stranger())
                ::_exit(3);
            (void)!::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the stand-in didn't start";
        ::close(ready[0]);
        ::close(ready[1]);
        // The launcher is the stranger here: an ordinary user waiting for its helper.
        int answer = in_child([&] {
            if (!becomes_stranger())
                return 3;
            Elevator::Started started{target, c.prompts};
            return system_elevator().withdraw(started) ? 1 : 0;
        });
        EXPECT_EQ(answer, c.withdrawn ? 1 : 0);
        if (!c.withdrawn || answer != 1)
            ::kill(target, SIGKILL);  // left running, as it should be (or a failure above)
        int status = 0;
        ASSERT_EQ(::waitpid(target, &status, 0), target);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
}

// A root launcher (one started from a "pkexec bash" shell, say) starts the helper itself. The
// shell's PKEXEC_UID must not reach the helper, which would take that user for the one who
// asked; the rest of the environment does.
TEST(SystemElevator, ADirectStartPassesNoPkexecUidOn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "starts directly only as root";
    ::setenv("PKEXEC_UID", "1000", 1);
    ::setenv("LT_ELEVATED_START_TEST", "kept", 1);
    auto started = system_elevator().start(
        {"/bin/sh", "-c", R"([ -z "${PKEXEC_UID+set}" ] && [ "$LT_ELEVATED_START_TEST" = kept ])"});
    ::unsetenv("PKEXEC_UID");
    ::unsetenv("LT_ELEVATED_START_TEST");
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_FALSE(started->prompts);
    int status = 0;
    ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace lt::platform
