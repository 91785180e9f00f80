#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "tests/support/files.h"

namespace lt::platform {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::split_nul;
using test_support::TempDir;
using test_support::write_program;

// The body of the program below; it writes each finding to "$out.<what>".
constexpr std::string_view record_script = R"(printf '%s\0' "$0" "$@" > "$out.argv"
pwd -P > "$out.cwd"
if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi > "$out.fd"
cut -d' ' -f6 /proc/$$/stat > "$out.sid"
grep -E '^Sig(Blk|Ign)' /proc/$$/status > "$out.sig"
exit 7
)";

// A folder with a program that writes down how it was started: its argv (NUL-separated), its
// working folder, whether descriptor 57 is open, its session and its blocked and ignored
// signals.
struct SpawnFixture : ::testing::Test {
    void SetUp() override {
        fs::create_directories(root / "work dir");
        write_program(program, "#!/bin/sh\nout='" + (root / "out").string() + "'\n" +
                                   std::string(record_script));
    }

    std::string out(std::string_view what) {
        return read_text(root / ("out." + std::string(what)));
    }

    TempDir dir;
    const fs::path root = dir.path();
    const fs::path program = root / "bin dir" / "record.sh";
};

TEST_F(SpawnFixture, TheProgramGetsItsArgumentsVerbatimInItsFolderWithNothingOfOurs) {
    // A descriptor a careless start would hand down, and a signal state it would leak.
    UniqueFd leak(::open("/dev/null", O_RDONLY));
    ASSERT_EQ(::dup2(leak.get(), 57), 57);
    UniqueFd leak57(57);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> args = {"plain",   "two words",  "$HOME",
                                           "'quoted", "; rm -rf x", "",
                                           "*",       "--flag=a b", "line\nbreak"};
    auto pid = spawn_program({program, args, root / "work dir"});

    ::signal(SIGPIPE, old_pipe);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(pid) << pid.error().message;
    int status = wait_for_exit(*pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);

    std::vector<std::string> expected{program.string()};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(split_nul(out("argv")), expected);
    EXPECT_EQ(out("cwd"), fs::canonical(root / "work dir").string() + "\n");
    EXPECT_EQ(out("fd"), "closed\n");
    EXPECT_EQ(out("sid"), std::to_string(*pid) + "\n");
    // Nothing blocked, and SIGPIPE (bit 12 of the ignored set) back to its default.
    std::string sig = out("sig");
    EXPECT_EQ(sig.substr(0, sig.find('\n')), "SigBlk:\t0000000000000000");
    auto ignored = std::stoull(sig.substr(sig.find("SigIgn:\t") + 8), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << sig;
}

TEST_F(SpawnFixture, AStartThatCannotHappenGivesTheSystemsReason) {
    fs::path plain = root / "bin dir" / "not-executable";
    test_support::write_text(plain, "#!/bin/sh\n");
    fs::permissions(plain, fs::perms(0644));
    struct Case {
        const char* what;
        fs::path program;
        fs::path working_dir;
        const char* message;
    };
    const Case cases[] = {
        {"missing program", root / "nothing-here", root, "No such file or directory"},
        {"not executable", plain, root, "Permission denied"},
        {"missing working folder", program, root / "gone", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto pid = spawn_program({c.program, {}, c.working_dir});
        ASSERT_FALSE(pid);
        EXPECT_EQ(pid.error(), (Error{"spawn", c.message}));
    }
    EXPECT_FALSE(fs::exists(root / "out.argv"));
}

TEST_F(SpawnFixture, ABackgroundReaperLeavesNoZombie) {
    auto pid = spawn_program({program, {}, root});
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(reap_in_background(*pid));
    // Once reaped the process is not our child any more.
    for (int i = 0; i < 500 && ::kill(*pid, 0) == 0; ++i) ::usleep(10'000);
    EXPECT_EQ(::kill(*pid, 0), -1);
    EXPECT_EQ(wait_for_exit(*pid), -1);
}

// A bounded wait ends with whatever comes first, and leaves a process that didn't end running.
TEST(WaitForExitUntil, EndsWithTheExitTheStopOrTheDeadline) {
    using namespace std::chrono_literals;
    enum class Stop { never, at_once, later };
    struct Case {
        const char* what;
        const char* script;
        Stop stop;
        std::chrono::milliseconds limit;
        WaitEnd end;
    };
    const Case cases[] = {
        {"it exits", "exit 5", Stop::never, 20s, WaitEnd::exited},
        // exec: the process killed below is the sleep itself, not a shell whose sleep would
        // live on holding the test's output open for its 30 seconds.
        {"a stop comes", "exec sleep 30", Stop::later, 20s, WaitEnd::stopped},
        {"the deadline passes", "exec sleep 30", Stop::never, 200ms, WaitEnd::timed_out},
        {"it had ended before the stop", "exit 5", Stop::at_once, 20s, WaitEnd::exited},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto pid = spawn_program({"/bin/sh", {"-c", c.script}, "/"});
        ASSERT_TRUE(pid) << pid.error().message;
        std::stop_source stop;
        if (c.stop == Stop::at_once) {
            std::this_thread::sleep_for(300ms);  // time to end
            stop.request_stop();
        }
        std::jthread stopper([&] {
            if (c.stop == Stop::later) {
                std::this_thread::sleep_for(100ms);
                stop.request_stop();
            }
        });
        int status = 0;
        auto started = std::chrono::steady_clock::now();
        WaitEnd end = wait_for_exit_until(*pid, status, stop.get_token(), started + c.limit);
        EXPECT_EQ(end, c.end);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        if (end == WaitEnd::exited) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 5);
        } else {
            EXPECT_EQ(::kill(*pid, 0), 0) << "left running";
            ::kill(*pid, SIGKILL);
            wait_for_exit(*pid);
        }
    }
}

}  // namespace
}  // namespace lt::platform
