/*
 * Tests launch_installed with a real shell script as the launch program, placed under a sandbox
 * install root. The script writes its physical working folder and its arguments to a file, and
 * each test reads that file back. Tests also check the exit calls recorded by the fake host and
 * the log lines. Table-driven tests reset the Applications tree, or the JobQueue, before each
 * case, so every case starts from one installed, idle product. The noexec case runs the launch in
 * a forked child with its own mount namespace and reports the outcome over a pipe.
 */
#include "client/actions/start_installed.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client/library/test_support.h"
#include "tests/support/files.h"

namespace lt::actions {
namespace {

using library::Job;
using library::JobQueue;
using library::JobReason;
using library::Library;
using library::RunningJob;
using library::state_of;
using namespace library::testing;
using test_support::split_nul;
using test_support::write_program;
namespace fs = std::filesystem;

// An installed application "Demo" under a sandbox install root whose launch program is a
// script that writes down its argv and working folder, then what the launcher asked for.
struct LaunchFixture : ::testing::Test {
    // Members are built in declaration order, and dir is declared before library, so dir.path() is
    // already valid here; the product data goes under dir/data and the install root is dir/root.
    LaunchFixture() : library(dir.path() / "data", sandbox_locations(root())) {}

    fs::path root() const { return dir.path() / "root"; }
    // Matches the default launch path "Applications/Demo/bin/demo.sh". That path has a second '/',
    // so confined_program treats "Applications/Demo" as the product's own folder.
    fs::path program() const { return root() / "Applications" / "Demo" / "bin" / "demo.sh"; }
    fs::path record_file() const { return dir.path() / "started"; }
    // Sits beside root, not under it, so any link into it leaves every folder that
    // confined_program accepts.
    fs::path outside() const { return dir.path() / "outside"; }

    // Passing std::nullopt as path leaves the record without a launch path, which the "no launch
    // path" case needs. Calling install again rewrites both the script and the record.
    void install(std::vector<std::string> args = {},
                 std::optional<std::string> path = "Applications/Demo/bin/demo.sh") {
        // pwd -P prints the physical folder, so tests compare it with fs::canonical. Each argument
        // ends with a NUL, so spaces and empty arguments survive. The output goes to a .tmp file
        // that is then renamed, so recorded() never reads a half-written file.
        write_program(
            program(),
            "#!/bin/sh\nout='" + record_file().string() +
                "'\n{ pwd -P; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$out.tmp\"\n"
                "mv \"$out.tmp\" \"$out\"\n");
        model::InstalledProduct record = installed_record("demo", "Demo");
        record.launch_path = std::move(path);
        record.launch_args = std::move(args);
        ASSERT_TRUE(library.installed().put("demo", record));
    }

    // The folder and arguments the script was started with, once it has run.
    std::pair<std::string, std::vector<std::string>> recorded() {
        // The program runs on its own after launch_installed returns, so this polls for at most
        // 1000 × 5 ms = 5 s.
        for (int i = 0; i < 1000 && !fs::exists(record_file()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string text = read_text(record_file());
        auto newline = text.find('\n');
        // A missing or empty file gives an empty pair, which makes the caller's comparison fail
        // rather than throw.
        if (newline == std::string::npos)
            return {};
        return {text.substr(0, newline), split_nul(text.substr(newline + 1))};
    }

    std::vector<std::string> exits() {
        std::vector<std::string> out;
        // take_calls drains the host's calls, so each exits() sees only the calls made since the
        // previous one.
        for (std::string& call : host.take_calls())
            if (call.starts_with("exit"))
                out.push_back(call);
        return out;
    }

    TempDir dir;
    Library library;
    test::FakeAppHost host;
    LogLines log;
};

TEST_F(LaunchFixture, StartsTheProgramWithItsArgumentsInItsFolderAndQuitsWhenIdle) {
    // The arguments include a space, a command substitution, an empty string and a glob. Each must
    // arrive verbatim as one argument, and the absent "pwned" file shows that no shell ran them.
    const std::vector<std::string> args = {"--project", "my song.lts", "$(touch pwned)", "", "*"};
    install(args);

    ASSERT_TRUE(launch_installed(host, library, "demo"));

    auto [folder, argv] = recorded();
    // The script's physical working folder equals the program's resolved folder, so the program
    // was started in its own folder.
    EXPECT_EQ(folder, fs::canonical(program().parent_path()).string());
    EXPECT_EQ(argv, args);
    EXPECT_FALSE(fs::exists(program().parent_path() / "pwned"));
    // A fresh fixture has an empty queue, so launch_installed finds nothing pending and asks for
    // exit code 0.
    EXPECT_EQ(exits(), std::vector<std::string>{"exit 0"});
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"INFO library: demo: started Demo 1.0.0",
                                        "INFO library: quitting after launching Demo"}));
}

// A link that stays inside the product's folder is the product's own business.
TEST_F(LaunchFixture, ALinkWithinTheProductsFolderStarts) {
    install();
    fs::rename(program(), program().parent_path() / "real.sh");
    // The relative link resolves to bin/real.sh, which is still inside Applications/Demo, so
    // is_within accepts it.
    fs::create_symlink("real.sh", program());
    ASSERT_TRUE(launch_installed(host, library, "demo"));
    EXPECT_EQ(recorded().first, fs::canonical(program().parent_path()).string());
}

TEST_F(LaunchFixture, AnEmptyArgumentListStartsTheProgramWithNone) {
    install({});
    ASSERT_TRUE(launch_installed(host, library, "demo"));
    EXPECT_EQ(recorded().second, std::vector<std::string>{});
}

// Any row, job or uninstall keeps the launcher running after the start.
TEST_F(LaunchFixture, TheLauncherQuitsOnlyWhenTheQueueIsEmpty) {
    struct Case {
        const char* what;
        std::function<void(JobQueue&)> state;
        bool quits;
    };
    // Builds a queue change that adds another product's download row. The paused and error values
    // give failed, paused and queued rows, and every one of them must keep the launcher open.
    auto row = [](bool paused, std::optional<std::string> error) {
        return [=](JobQueue& q) {
            model::DownloadEntry entry;
            entry.slug = "other";
            entry.paused = paused;
            entry.error = error;
            q.downloads["other"] = entry;
        };
    };
    const Case cases[] = {
        {"nothing", [](JobQueue&) {}, true},
        {"a failed row", row(false, "disk full"), false},
        {"a paused row", row(true, std::nullopt), false},
        {"a queued row", row(false, std::nullopt), false},
        {"a queued job",
         [](JobQueue& q) {
             q.queue.push_back(Job{"other", {}, {JobReason::install}});
         },
         false},
        {"a running job",
         [](JobQueue& q) {
             q.running = RunningJob{"other", {}};
         },
         false},
        {"an uninstall", [](JobQueue& q) { q.uninstalling.insert("other"); }, false},
    };
    install();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the queue before applying the case, so states from earlier cases don't
        // accumulate. The same installed product is launched in every case.
        state_of(library).jobs.with([&](JobQueue& q) {
            q = JobQueue{};
            c.state(q);
        });
        ASSERT_TRUE(launch_installed(host, library, "demo"));
        // exits() drains the host, so this counts only this case's exit requests: one when
        // quitting, none otherwise.
        EXPECT_EQ(exits().size(), c.quits ? 1u : 0u);
    }
}

TEST_F(LaunchFixture, RefusesWhatCannotBeStarted) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Error error;
    };
    const Case cases[] = {
        {"not installed",
         [&] { ASSERT_TRUE(library.installed().remove("demo")); },
         {"not_installed", "not installed"}},
        {"no launch path",
         [&] { install({}, std::nullopt); },
         {"missing_files", "Demo's files are missing; try Verify"}},
        {"an unsafe launch path",
         [&] { install({}, "Applications/../../../bin/sh"); },
         {"missing_files", "Demo's files are missing; try Verify"}},
        {"the program is gone",
         [&] { fs::remove(program()); },
         {"missing_files", "Demo's files are missing; try Verify"}},
        {"a folder in its place",
         [&] { install({}, "Applications/Demo/bin"); },
         {"missing_files", "Demo's files are missing; try Verify"}},
        {"not executable",
         [&] { fs::permissions(program(), fs::perms(0644)); },
         {"launch_failed", "couldn't start Demo: Permission denied"}},
        // Links that lead out of the product's folder: what they point at would run.
        {"a program that links out",
         [&] {
             // The link points at outside()/demo.sh, which exists, so canonical succeeds; the
             // refusal comes from is_within.
             fs::remove(program());
             fs::create_symlink(outside() / "demo.sh", program());
         },
         {"missing_files", "Demo's files are missing; try Verify"}},
        {"a folder on the way that links out",
         [&] {
             fs::remove_all(program().parent_path());
             // bin becomes a link out of the tree. The program path still names a real file, but
             // its canonical form leaves Applications/Demo.
             fs::create_directory_symlink(outside(), program().parent_path());
         },
         {"missing_files", "Demo's files are missing; try Verify"}},
        {"the product's folder is a link",
         [&] {
             fs::rename(root() / "Applications/Demo", dir.path() / "moved");
             // The product folder itself is a link. In confined_program, canonical(folder) then
             // differs from canonical(parent)/filename, and the program is refused.
             fs::create_directory_symlink(dir.path() / "moved", root() / "Applications/Demo");
         },
         {"missing_files", "Demo's files are missing; try Verify"}},
    };
    // A program outside the install folder that would give itself away by running.
    write_program(outside() / "demo.sh", "#!/bin/sh\ntouch '" + record_file().string() + "'\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a fresh Applications tree and no "moved" folder. install() then
        // restores the script and the record, and the case breaks one thing.
        fs::remove_all(root() / "Applications");
        fs::remove_all(dir.path() / "moved");
        install();
        c.arrange();
        auto started = launch_installed(host, library, "demo");
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        EXPECT_EQ(exits(), std::vector<std::string>{});
    }
    // The outside script creates record_file when it runs, and so does the real one. Its absence
    // shows that no case started either program.
    EXPECT_FALSE(fs::exists(record_file()));
    // The caller decides what to say about a refusal.
    EXPECT_EQ(log.take(), std::vector<std::string>{});
}

// A home mounted noexec refuses the start with "Permission denied" alone: the launcher says
// that the program's folder doesn't let programs run.
TEST_F(LaunchFixture, AFolderMountedNoexecIsWhyTheProgramCantStart) {
    // Unsharing the mount namespace and mounting need root, so the test is skipped for other
    // users.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a noexec mount needs a mount namespace of its own";
    install();
    const fs::path apps = root() / "Applications";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The fork confines the namespace change and the mounts to the child; the parent's view of the
    // filesystem is untouched.
    pid_t child = ::fork();
    if (child == 0) {
        std::string said = "no mounts";
        // Mount propagation is first made private, recursively, so the bind mount can't reach the
        // parent. Then Applications is bound onto itself and remounted noexec.
        if (::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount(apps.c_str(), apps.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
            ::mount(nullptr, apps.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOEXEC, nullptr) ==
                0) {
            // The child reports either "started" or "code: message" through the pipe, then calls
            // _exit so that it doesn't run the test framework's teardown.
            auto started = launch_installed(host, library, "demo");
            said = started ? "started" : started.error().code + ": " + started.error().message;
        }
        (void)!::write(pipe_fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[1024];
    // The parent closed its own write end, so read returns 0 once the child has exited.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (said == "no mounts")
        GTEST_SKIP() << "mounting was refused here";
    // On a noexec mount the message names the program's resolved folder instead of the system's
    // "Permission denied".
    EXPECT_EQ(said, "launch_failed: couldn't start Demo: " +
                        fs::canonical(program().parent_path()).string() +
                        " doesn't let programs run (it is mounted noexec)");
    EXPECT_FALSE(fs::exists(record_file()));
}

}  // namespace
}  // namespace lt::actions
