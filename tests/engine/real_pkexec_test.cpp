// The hand-off as an ordinary user meets it: the real pkexec and polkitd, in two_accounts.sh's
// namespaces (the accounts "ltone" and "lttwo", a system bus and a polkitd of their own, and
// /mnt/loomtide, a folder only root can write). pkexec is set-user-id: it may be signalled by
// its user while the password prompt is open, and no longer once it runs the program as root.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/engine/helper_handoff.h"
#include "core/hash.h"
#include "core/uuid.h"
#include "helper/report_format.h"
#include "platform/elevated_start.h"
#include "tests/support/files.h"
#include "tests/support/lease_holder.h"

namespace lt::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path install_folder = "/mnt/loomtide";

// Runs `argv` as `uid` and answers its exit code.
int run_as(uid_t uid, std::vector<std::string> argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(125);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Answer {
    Error error;
    std::chrono::milliseconds took{};
    std::string terminal;  // what pkexec showed there
};

// The launcher stays once it has answered, as a real one does: until this is dropped.
class StillRunning {
public:
    StillRunning(pid_t pid, int go) : pid_(pid), go_(go) {}
    StillRunning(const StillRunning&) = delete;
    StillRunning& operator=(const StillRunning&) = delete;
    ~StillRunning() {
        ::close(go_);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
    int go_;
};

// How the user at the terminal answers: what they type at a password prompt once it showed
// what it shows so far (empty: nothing), whether there is a terminal at all (pkexec asks for the
// password there), and when they give up and pause.
struct AtTheTerminal {
    std::function<std::string(const std::string& terminal)> type = {};
    bool terminal = true;
    std::chrono::seconds pause_after = 20s;
};

// The launcher's side as `uid`, in a child with a terminal of its own: the program is started
// through the system elevator, and a pause comes once `pause_when` holds for what the terminal
// showed so far (or after `user.pause_after`). A report comes back as the error {report, "ok"
// or its error}.
Answer hand_off_as(uid_t uid, const fs::path& program,
                   const std::function<bool(const std::string& terminal)>& pause_when,
                   std::optional<StillRunning>& launcher,
                   const std::vector<PlanFile>& plans = {{"/nowhere/plan.json",
                                                          std::string(64, 'a')}},
                   const AtTheTerminal& user = {}) {
    int out[2];
    int go[2];
    if (::pipe(out) != 0 || ::pipe(go) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::close(go[1]);
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::setsid() < 0)
            ::_exit(3);
        // Without a terminal the session has none to ask in: standard streams go nowhere.
        int terminal = user.terminal ? ::open(::ptsname(master), O_RDWR)
                                     : ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (terminal < 0 || (user.terminal && (::ioctl(terminal, TIOCSCTTY, 0) != 0 ||
                                               ::fchown(terminal, uid, -1) != 0)))
            ::_exit(4);
        for (int fd : {0, 1, 2}) ::dup2(terminal, fd);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(5);
        std::stop_source pause;
        std::string seen;
        std::jthread watcher([&, master](std::stop_token done) {
            auto until = std::chrono::steady_clock::now() + user.pause_after;
            while (!done.stop_requested() && std::chrono::steady_clock::now() < until) {
                pollfd p{master, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1) {
                    char buffer[256];
                    ssize_t n = ::read(master, buffer, sizeof buffer);
                    if (n > 0)
                        seen.append(buffer, static_cast<std::size_t>(n));
                }
                // Typed only once the prompt reads without echo: what comes before the agent
                // turns echo off is flushed away with it, and the prompt would wait for good.
                termios mode{};
                if (user.type && ::tcgetattr(master, &mode) == 0 && !(mode.c_lflag & ECHO)) {
                    const std::string typed = user.type(seen);
                    (void)!::write(master, typed.data(), typed.size());
                }
                if (pause_when(seen))
                    break;
            }
            pause.request_stop();
        });
        const std::string pipe = std::string(helper::report_pipe_prefix) + Uuid::v7().to_string();
        auto started = std::chrono::steady_clock::now();
        auto result = run_helper_elevated(program, plans, pipe, platform::system_elevator(),
                                          {pause.get_token(), 60s, 1s});
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        watcher.request_stop();
        watcher.join();
        std::string text = result ? "report\n" + result->error.value_or("ok") + "\n"
                                  : result.error().code + "\n" + result.error().message + "\n";
        text += std::to_string(took.count()) + "\n" + seen;
        (void)!::write(out[1], text.data(), text.size());
        ::close(out[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(go[0]);
    launcher.emplace(pid, go[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    auto first = text.find('\n');
    auto second = text.find('\n', first + 1);
    auto third = text.find('\n', second + 1);
    if (third == std::string::npos)
        return {Error{"test", "the launcher's side ended without an answer"}, {}, text};
    return {Error{text.substr(0, first), text.substr(first + 1, second - first - 1)},
            std::chrono::milliseconds(std::stoll(text.substr(second + 1, third - second - 1))),
            text.substr(third + 1)};
}

class RealPkexec : public ::testing::Test {
protected:
    void SetUp() override {
        // getpwnam answers in one buffer that the next call overwrites.
        const passwd* one = ::getpwnam("ltone");
        if (one)
            approved_ = one->pw_uid;
        const passwd* two = ::getpwnam("lttwo");
        if (two)
            prompted_ = two->pw_uid;
        if (::geteuid() != 0 || !one || !two || !fs::is_directory(install_folder))
            GTEST_SKIP() << "runs in two_accounts.sh's namespaces";
        // lttwo must give a password; ltone may go on without one (two_accounts.sh's rule).
        set_prompted_rule("AUTH_SELF", 2);
    }

    // The polkit rule's answer to lttwo's pkexec, once polkitd has taken it (`pkcheck`: its
    // answer then).
    void set_prompted_rule(std::string_view result, int pkcheck) {
        test_support::write_text("/etc/polkit-1/rules.d/00-loomtide-prompt.rules",
                                 "polkit.addRule(function(action, subject) {\n"
                                 "    if (action.id == \"org.freedesktop.policykit.exec\" && "
                                 "subject.user == \"lttwo\")\n"
                                 "        return polkit.Result." +
                                     std::string(result) + ";\n});\n");
        // polkitd reads its rules again when they change: 2 is pkcheck's "needs a password",
        // 1 "not allowed".
        const std::vector<std::string> check = {
            "sh", "-c", "exec pkcheck --action-id org.freedesktop.policykit.exec --process $$"};
        for (int i = 0; i < 200 && run_as(prompted_, check) != pkcheck; ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(run_as(prompted_, check), pkcheck) << "polkitd never took the rule";
    }

    // A program of root's in the installation folder that notes when it starts, and that it
    // ran `delay` seconds later.
    fs::path stand_in(const std::string& name, int delay) {
        const fs::path program = install_folder / name;
        test_support::write_program(program, "#!/bin/sh\ntouch '" +
                                                 marker(name, "started").string() + "'\nsleep " +
                                                 std::to_string(delay) + "\ntouch '" +
                                                 marker(name, "ran").string() + "'\n");
        return program;
    }
    static fs::path marker(const std::string& name, const std::string& what) {
        return install_folder / (name + "." + what);
    }

    // A plan of `uid`'s in a data folder of its own, as its launcher writes one: the staged
    // file `content` placed at `root`/`path`.
    PlanFile user_plan(uid_t uid, const std::string& root, const std::string& path,
                       const std::string& content) {
        const fs::path data = fs::path("/home") / ::getpwuid(uid)->pw_name / "data";
        staged_ = data / "products/example/staging/file";
        test_support::write_text(staged_, content);
        PlanFile plan{data / "helper" / ("plan-" + Uuid::v7().to_string() + ".json"), {}};
        const std::string text =
            R"({"version":1,"ops":[{"op":"place","source":")" + staged_.string() + R"(","root":")" +
            root + R"(","path":")" + path + R"(","hash":")" + blake3_hex(as_bytes(content)) +
            R"(","size":)" + std::to_string(content.size()) + R"(,"executable":true}]})";
        test_support::write_text(plan.path, text);
        plan.hash = blake3_hex(as_bytes(text));
        for (fs::path at = data.parent_path(); at != "/home"; at = at.parent_path())
            EXPECT_EQ(::chown(at.c_str(), uid, uid), 0) << at;
        for (const auto& entry : fs::recursive_directory_iterator(data.parent_path()))
            EXPECT_EQ(::chown(entry.path().c_str(), uid, uid), 0) << entry.path();
        return plan;
    }

    uid_t approved_ = 0;
    uid_t prompted_ = 0;
    fs::path staged_;
};

TEST_F(RealPkexec, APauseClosesAnOpenPromptButLeavesAnApprovedProgramToFinish) {
    // The prompt is open: the pause ends pkexec, and the program never runs.
    const fs::path asked = stand_in("asked", 0);
    std::optional<StillRunning> launcher;
    Answer closed = hand_off_as(
        prompted_, asked,
        [](const std::string& terminal) { return terminal.find("Password:") != std::string::npos; },
        launcher);
    EXPECT_EQ(closed.error, (Error{"cancelled", "paused"})) << closed.terminal;
    EXPECT_LT(closed.took, 15s);
    EXPECT_FALSE(fs::exists(marker("asked", "started"))) << "it ran after the prompt closed";
    launcher.reset();

    // Approved, the program runs as root: the pause can't stop it; the launcher stops waiting
    // after its grace and the program finishes on its own.
    const fs::path working = stand_in("working", 3);
    Answer left = hand_off_as(
        approved_, working,
        [&](const std::string&) { return fs::exists(marker("working", "started")); }, launcher);
    EXPECT_EQ(left.error.code, "helper_abandoned") << left.error.message << "\n" << left.terminal;
    EXPECT_FALSE(fs::exists(marker("working", "ran")));
    for (int i = 0; i < 200 && !fs::exists(marker("working", "ran")); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(marker("working", "ran"))) << "the program at work was stopped";
    launcher.reset();
}

// A change that takes several plan files goes to the helper in one run: pkexec passes every plan
// and its hash on, and asks once.
TEST_F(RealPkexec, SeveralPlanFilesGoThroughOnePkexec) {
    const fs::path program = install_folder / "recording";
    const fs::path arguments = marker("recording", "arguments");
    test_support::write_program(
        program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments.string() + "'\n");
    const std::vector<PlanFile> plans = {{"/nowhere/plan-1.json", std::string(64, 'a')},
                                         {"/nowhere/plan-1-2.json", std::string(64, 'b')}};
    std::optional<StillRunning> launcher;
    Answer answer = hand_off_as(
        approved_, program, [](const std::string&) { return false; }, launcher, plans);
    EXPECT_EQ(answer.error.code, "helper") << answer.error.message << "\n" << answer.terminal;
    std::string text = test_support::read_text(arguments);
    std::vector<std::string> got;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        got.push_back(text.substr(at, end - at));
    ASSERT_EQ(got.size(), 6u) << text;
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5),
              (std::vector<std::string>{"apply", "/nowhere/plan-1.json", std::string(64, 'a'),
                                        "/nowhere/plan-1-2.json", std::string(64, 'b')}));
    EXPECT_TRUE(got[5].starts_with(std::string(helper::report_pipe_prefix))) << got[5];
}

// How often the terminal asked for a password.
int password_prompts(const std::string& terminal) {
    int asked = 0;
    for (std::size_t at = 0; (at = terminal.find("Password:", at)) != std::string::npos; ++at)
        ++asked;
    return asked;
}

// pkexec's refusals (exit 127) are the prompt the user declined, as they know it: polkit says
// no, or a wrong password (pkexec's own agent asks once; a desktop's asks three times, then
// fails the same way). With no authentication agent to ask with (no desktop's, and no terminal
// for pkexec's own, as under `su -` or `sudo -u`) no prompt was shown: the user is told so and
// what to do. The program never runs.
TEST_F(RealPkexec, ARefusedElevationIsADeclinedPrompt) {
    const fs::path program = stand_in("refused", 0);
    const std::string declined =
        "Loomtide needs an administrator's permission to change the Program Files and plug-in "
        "folders.";
    struct Case {
        const char* what;
        const char* result;  // of the polkit rule for the prompted account
        int pkcheck;         // pkcheck's answer once polkitd has taken it: 1 no, 2 asks
        bool terminal;
        int prompts;  // each answered with a wrong password
        std::string message;
    };
    const Case cases[] = {
        {"polkit says no", "NO", 1, true, 0, declined},
        {"a wrong password", "AUTH_SELF", 2, true, 1, declined},
        {"no authentication agent", "AUTH_SELF", 2, false, 0,
         "Loomtide couldn't ask for an administrator's permission to change the Program Files "
         "and plug-in folders: no authentication agent is running. Start Loomtide from your "
         "desktop session rather than through su or sudo, or start a polkit authentication "
         "agent, then try again."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_prompted_rule(c.result, c.pkcheck);
        AtTheTerminal user;
        user.terminal = c.terminal;
        user.pause_after = 90s;  // a failed password takes seconds
        // Runs in the launcher's child: it counts what it typed in the terminal's text.
        user.type = [typed = 0](const std::string& terminal) mutable -> std::string {
            if (password_prompts(terminal) <= typed)
                return {};
            ++typed;
            return "not the password\n";
        };
        std::optional<StillRunning> launcher;
        Answer refused = hand_off_as(
            prompted_, program, [](const std::string&) { return false; }, launcher,
            {{"/nowhere/plan.json", std::string(64, 'a')}}, user);
        EXPECT_EQ(refused.error.code, "auth_cancelled") << refused.terminal;
        EXPECT_EQ(refused.error.message, c.message) << refused.terminal;
        EXPECT_EQ(password_prompts(refused.terminal), c.prompts) << refused.terminal;
        EXPECT_FALSE(fs::exists(marker("refused", "started"))) << "it ran";
        launcher.reset();
    }
}

// A launcher installed in the user's own folder has its helper there too, where any program of
// the user's could replace it: it is never elevated, even where pkexec would let it run.
TEST_F(RealPkexec, AHelperInAUsersOwnFolderIsRefusedBeforeAnyPrompt) {
    const fs::path own = fs::path("/home/ltone/.local/lib/loomtide");
    const fs::path program = own / "loomtide-helper";
    const fs::path ran = own / "ran";
    test_support::write_program(program, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
    for (fs::path at = own; at != "/home"; at = at.parent_path())
        ASSERT_EQ(::chown(at.c_str(), approved_, approved_), 0) << at;
    std::optional<StillRunning> launcher;
    Answer refused = hand_off_as(
        approved_, program, [](const std::string&) { return false; }, launcher);
    EXPECT_EQ(refused.error.code, "helper_untrusted") << refused.error.message;
    EXPECT_NE(refused.error.message.find("/home/ltone belongs to ltone"), std::string::npos)
        << refused.error.message;
    EXPECT_LT(refused.took, 5s);
    EXPECT_EQ(refused.terminal, "") << "pkexec was asked";
    EXPECT_FALSE(fs::exists(ran));
}

// Installed machine-wide in /opt/loomtide, where the launcher's refusal message sends people,
// the helper that an ordinary user's pkexec starts replaces neither itself nor anything beside
// it, and tells why.
TEST_F(RealPkexec, TheHelperChangesNothingInItsOwnFolder) {
    const fs::path installed = "/opt/loomtide";
    fs::create_directories(installed);
    fs::copy_file(install_folder / "loomtide-helper", installed / "loomtide-helper",
                  fs::copy_options::overwrite_existing);
    test_support::write_program(installed / "loomtide", "#!/bin/sh\n");
    const std::string helper_hash =
        blake3_hex(as_bytes(test_support::read_text(installed / "loomtide-helper")));
    const PlanFile plan =
        user_plan(approved_, "Applications", "loomtide/loomtide-helper", "#!/bin/sh\nid\n");
    std::optional<StillRunning> launcher;
    Answer refused = hand_off_as(approved_, installed / "loomtide-helper",
                                 [](const std::string&) { return false; }, launcher, {plan});
    EXPECT_EQ(refused.error,
              (Error{"report",
                     "Applications/loomtide/loomtide-helper is in /opt/loomtide, where Loomtide "
                     "itself is installed; the installer helper never changes anything there"}))
        << refused.terminal;
    EXPECT_EQ(blake3_hex(as_bytes(test_support::read_text(installed / "loomtide-helper"))),
              helper_hash);
}

// The user holds a write lease on its own staged file: the helper, root's, fails at once
// instead of waiting for the user's program to let go (the lease-break time at every file),
// which would also hold up every other account's run behind it.
TEST_F(RealPkexec, AUsersLeaseFailsItsOwnRunAtOnce) {
    const PlanFile plan = user_plan(approved_, "VST3", "Example.vst3/x.so", "plug-in");
    test_support::LeaseHolder holder(staged_, approved_);
    ASSERT_TRUE(holder.held()) << "the user couldn't take a lease";
    std::optional<StillRunning> launcher;
    Answer failed = hand_off_as(approved_, install_folder / "loomtide-helper",
                                [](const std::string&) { return false; }, launcher, {plan});
    launcher.reset();  // it was forked with the holder's pipes
    holder.let_go();
    EXPECT_EQ(failed.error,
              (Error{"report", "can't open staged file " + staged_.string() +
                                   ": another program holds a lease on it; close that program "
                                   "and try again"}))
        << failed.terminal;
    EXPECT_LT(failed.took, 30s) << "far below the lease-break time";
    EXPECT_FALSE(fs::exists("/usr/local/lib/vst3/Example.vst3/x.so"));
}

}  // namespace
}  // namespace lt::engine
