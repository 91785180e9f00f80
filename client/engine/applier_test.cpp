#include "client/engine/applier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/fs.h"
#include "core/hash.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "helper/plan_format.h"
#include "helper/report_format.h"
#include "helper/validate.h"
#include "platform/local_socket.h"
#include "tests/support/files.h"

namespace lt::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper::InstallTarget;
using helper::Report;

helper::op::Place place(InstallTarget root, std::string path) {
    return {"/staging/" + path, root, std::move(path), std::string(64, 'a'), 1, false, false};
}
helper::op::Shortcut shortcut(InstallScope scope) {
    return {scope, LinkLocation::start_menu,    std::nullopt,
            "App", InstallTarget::applications, "App/App.exe"};
}

TEST(Applier, SplitsByPerUserFolderAndScope) {
    const std::vector<Op> ops = {
        place(InstallTarget::applications, "App/a"),
        place(InstallTarget::vst3, "P.vst3/x"),
        helper::op::Remove{InstallTarget::applications, "App/old"},
        helper::op::Migrate{},
        shortcut(InstallScope::user),
        shortcut(InstallScope::machine),
        helper::op::RemoveUninstallEntry{InstallScope::user, "Key"},
    };
    struct Case {
        bool per_user;
        std::vector<std::size_t> elevated, direct;  // indexes into ops
    };
    const Case cases[] = {
        {true, {1, 5}, {0, 2, 4, 6}},
        {false, {0, 1, 2, 5}, {4, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.per_user);
        auto [elevated, direct] = split_plan_ops(ops, c.per_user);
        auto pick = [&](const std::vector<std::size_t>& at) {
            std::vector<Op> out;
            for (auto i : at) out.push_back(ops[i]);
            return out;
        };
        EXPECT_EQ(elevated.ops, pick(c.elevated));
        EXPECT_EQ(direct.ops, pick(c.direct));
        EXPECT_EQ(elevated.version, 1u);
    }
}

TEST(Applier, MergeKeepsTheFirstErrorAndAddsTheRest) {
    Report a{false, "a", false, 1, 2, {"n1"}};
    Report b{true, "b", true, 10, 20, {"n2", "n3"}};
    Report merged = a;
    merge_report(merged, b);
    EXPECT_EQ(merged, (Report{false, "a", true, 11, 22, {"n1", "n2", "n3"}}));
    Report none{true, std::nullopt, false, 0, 0, {}};
    merge_report(none, b);
    EXPECT_EQ(none.error, "b");
    EXPECT_TRUE(none.ok);
}

TEST(Applier, LogLines) {
    struct Case {
        Result<Report> result;
        bool warn;
        std::string text;
    };
    const Case cases[] = {
        {Report{true, std::nullopt, false, 3, 1, {}}, false,
         "helper (elevated): install Demo: ok, 3 placed, 1 removed (5 ops)"},
        {Report{true, std::nullopt, false, 3, 1, {"a", "b", "c"}}, false,
         "helper (elevated): install Demo: ok, 3 placed, 1 removed (5 ops, 3 notes)"},
        {Report{false, "disk gone", false, 0, 0, {}}, true,
         "helper (elevated): install Demo: failed (5 ops): disk gone"},
        {Report{false, std::nullopt, false, 0, 0, {}}, true,
         "helper (elevated): install Demo: failed (5 ops): no reason given"},
        {fail("auth_cancelled", "no"), true,
         "helper (elevated): install Demo: failed (5 ops): auth_cancelled: no"},
    };
    for (const auto& c : cases) {
        HelperLogLine line = helper_report_line("elevated", "install Demo", 5, c.result);
        EXPECT_EQ(line.warn, c.warn);
        EXPECT_EQ(line.text, c.text);
    }
}

TEST(Applier, ReportToResult) {
    EXPECT_EQ(report_to_result(Report{true, std::nullopt, false, 0, 0, {"kept"}}).value(),
              std::vector<std::string>{"kept"});
    EXPECT_EQ(report_to_result(Report{false, std::nullopt, false, 0, 0, {}}).error(),
              (Error{"install_failed", "the installer helper failed"}));
    EXPECT_EQ(report_to_result(Report{false, "bad", false, 0, 0, {}}).error(),
              (Error{"install_failed", "bad"}));
}

TEST(Applier, HelperArguments) {
    const std::string hash(64, 'a');
    const std::string pipe = std::string(helper::report_pipe_prefix) + "0123abcd-ef";
    struct Case {
        std::string plan, hash, pipe;
        Result<std::string> result;
    };
    const Case cases[] = {
        {"/data/helper/plan-1.json", hash, pipe,
         "apply \"/data/helper/plan-1.json\" " + hash + " \"" + pipe + "\""},
        {"/data/pl\"an.json", hash, pipe,
         fail("helper", "can't pass \"/data/pl\\\"an.json\" to the installer helper")},
        {"/data/plan\\", hash, pipe,
         fail("helper", "can't pass \"/data/plan\\\\\" to the installer helper")},
        {"/data/pl\nan", hash, pipe,
         fail("helper", "can't pass \"/data/pl\\u{a}an\" to the installer helper")},
        {"/data/\xff", hash, pipe, fail("helper", "the plan path isn't valid Unicode")},
        {"/p", hash.substr(1), pipe, fail("helper", "bad installer helper arguments")},
        {"/p", hash, std::string(helper::report_pipe_prefix) + "0123abcg",
         fail("helper", "bad installer helper arguments")},
        {"/p", hash, std::string(helper::report_pipe_prefix) + "0123abc",
         fail("helper", "bad installer helper arguments")},
        {"/p", hash, std::string(helper::report_pipe_prefix) + std::string(65, 'a'),
         fail("helper", "bad installer helper arguments")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        EXPECT_EQ(helper_arguments(c.plan, c.hash, c.pipe), c.result);
    }
}

TEST(Applier, ReportBytes) {
    EXPECT_TRUE(parse_helper_report("{\"ok\":true}\n"));
    auto trailing = parse_helper_report("{\"ok\":true}x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().code, "helper");
    EXPECT_TRUE(
        trailing.error().message.starts_with("unexpected answer from the installer helper: "));
}

// An elevator that runs the given stand-in instead of the helper, as the same process.
class ScriptElevator : public platform::Elevator {
public:
    ScriptElevator(std::vector<std::string> command, bool prompts)
        : command_(std::move(command)), prompts_(prompts) {}
    Result<Started> start(const std::vector<std::string>& argv) const override {
        started_with = argv;
        if (before_start)
            before_start(argv);
        // As pkexec's, a prompt's standard error is kept.
        UniqueFd said(prompts_ ? ::memfd_create("said", MFD_CLOEXEC) : -1);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (said)
                ::dup2(said.get(), STDERR_FILENO);
            std::vector<std::string> all = command_;
            all.insert(all.end(), argv.begin(), argv.end());
            std::vector<char*> args;
            for (auto& a : all) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        this->last_pid = pid;
        return Started{pid, prompts_, std::move(said)};
    }
    mutable std::vector<std::string> started_with;
    mutable std::atomic<pid_t> last_pid = 0;
    std::function<void(const std::vector<std::string>&)> before_start;

private:
    std::vector<std::string> command_;
    bool prompts_;
};

// An elevator whose "helper" is a forked copy of this process running `body`, which gets the
// pipe name and returns the exit code.
class ForkElevator : public platform::Elevator {
public:
    explicit ForkElevator(std::function<int(const std::string& pipe)> body)
        : body_(std::move(body)) {}
    Result<Started> start(const std::vector<std::string>& argv) const override {
        if (before_start)
            before_start();
        pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(body_(argv.back()));
        return Started{pid, false};
    }
    std::function<void()> before_start;

private:
    std::function<int(const std::string&)> body_;
};

// Connects as the helper would and writes `bytes`.
int send_bytes(const std::string& pipe, std::string_view bytes) {
    auto fd = platform::connect_local(pipe);
    if (!fd)
        return 9;
    (void)helper::write_all(fd->get(), bytes);
    return 0;
}

class HandOff : public ::testing::Test {
protected:
    Result<Report> run(const platform::Elevator& elevator, std::chrono::milliseconds grace = 2s) {
        return run_helper_elevated("/bin/loomtide-helper", "/tmp/plan.json", std::string(64, 'a'),
                                   pipe_, elevator, {.grace = grace});
    }
    std::string pipe_ = std::string(helper::report_pipe_prefix) + Uuid::v7().to_string();
};

TEST_F(HandOff, AReportIsReadWhateverTheExitCode) {
    ScriptElevator elevator({"sh", "-c", "exit 1", "sh"}, false);
    ForkElevator helper([](const std::string& pipe) {
        send_bytes(pipe, "{\"ok\":false,\"error\":\"e\"}\n");
        return 1;
    });
    auto report = run(helper);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_FALSE(report->ok);
    EXPECT_EQ(report->error, "e");
}

TEST_F(HandOff, TheProgramGetsItsArguments) {
    ScriptElevator elevator({"sh", "-c", "exit 0", "sh"}, false);
    auto report = run(elevator);
    EXPECT_EQ(elevator.started_with,
              (std::vector<std::string>{"/bin/loomtide-helper", "apply", "/tmp/plan.json",
                                        std::string(64, 'a'), pipe_}));
}

TEST_F(HandOff, ExitWithoutAReport) {
    struct Case {
        int code;
        bool prompts;
        Error error;
        std::string said = {};  // on standard error
    };
    const std::string no_agent =
        "Error executing command as another user: No authentication agent found.";
    const Case cases[] = {
        {2,
         false,
         {"helper", "the installer helper ended without saying what it did (exit code 2)"}},
        {126,
         true,
         {"auth_cancelled",
          "Loomtide needs an administrator's permission to change the Program "
          "Files and plug-in folders."}},
        // polkit refused (a rule saying no, wrong passwords): the same for the user.
        {127,
         true,
         {"auth_cancelled",
          "Loomtide needs an administrator's permission to change the Program "
          "Files and plug-in folders."},
         "Error executing command as another user: Not authorized"},
        // No prompt was shown: the user is told why and what to do.
        {127,
         true,
         {"auth_cancelled",
          "Loomtide couldn't ask for an administrator's permission to change the Program Files "
          "and plug-in folders: no authentication agent is running. Start Loomtide from your "
          "desktop session rather than through su or sudo, or start a polkit authentication "
          "agent, then try again."},
         no_agent},
        // Only pkexec's codes say so: a helper started directly that ends so says nothing.
        {127,
         false,
         {"helper", "the installer helper ended without saying what it did (exit code 127)"},
         no_agent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        SCOPED_TRACE(c.said);
        ScriptElevator elevator(
            {"sh", "-c", "echo \"$0\" >&2; exit " + std::to_string(c.code), c.said}, c.prompts);
        auto report = run(elevator);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), c.error);
        // Nothing stays bound to the name.
        EXPECT_TRUE(platform::LocalListener::listen(pipe_));
    }
}

TEST_F(HandOff, AStrangerConnectingFirstIsTurnedAway) {
    ForkElevator helper(
        [](const std::string& pipe) { return send_bytes(pipe, "{\"ok\":true,\"placed\":4}"); });
    std::optional<UniqueFd> stranger;
    helper.before_start = [&] {
        auto fd = platform::connect_local(pipe_);
        ASSERT_TRUE(fd);
        stranger = std::move(*fd);
    };
    auto report = run(helper);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->placed, 4u);
    // The stranger's connection was closed without a word.
    char byte;
    EXPECT_EQ(::read(stranger->get(), &byte, 1), 0);
}

TEST_F(HandOff, AnOversizedAnswerEndsPromptlyAsAnError) {
    ForkElevator helper([](const std::string& pipe) {
        std::string big(1536 * 1024, ' ');
        big.insert(0, "{\"ok\":true}");
        return send_bytes(pipe, big);
    });
    // A grace far longer than the work takes on a loaded machine: had the writer been left
    // blocked, the run would end only when the grace passed.
    auto started = std::chrono::steady_clock::now();
    auto report = run(helper, 60s);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code, "helper");
    EXPECT_TRUE(report.error().message.starts_with("unexpected answer from the installer helper"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(HandOff, AHelperThatNeverClosesIsCutOffAfterTheDeadlines) {
    // Half a report, and a child that keeps the connection open after the helper has ended.
    ForkElevator helper([](const std::string& pipe) {
        auto fd = platform::connect_local(pipe);
        (void)helper::write_all(fd->get(), "{\"ok\":");
        if (::fork() == 0) {
            ::sleep(8);
            ::_exit(0);
        }
        return 0;
    });
    auto report = run(helper);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code, "helper");
}

// A pause closes a password prompt that is still open, so nothing runs; a helper at work as
// root can't be stopped half way, so it gets the grace to end and is then left to finish. The
// time limit ends a run the same way.
TEST_F(HandOff, APauseOrTheTimeLimitEndsTheWaitForAPromptOrAHelper) {
    enum class Ends { pause, limit };
    struct Case {
        const char* what;
        std::string script;  // the prompt, or the helper started directly
        bool prompts;
        Ends ends;
        std::chrono::milliseconds grace;
        Result<Report> result;  // the message only by its start
        bool left_running;
    };
    // The stand-ins let go of the test's output at once: a prompt or helper killed half way
    // leaves its `sleep` behind, which must not keep the runner reading.
    const std::string quiet = "exec >/dev/null 2>&1; ";
    const std::string at_work = quiet + "sleep 30; touch \"$ran\"";
    const Case cases[] = {
        {"a pause while the prompt is open", at_work, true, Ends::pause, 2s,
         fail("cancelled", "paused"), false},
        {"no answer to the prompt in time", at_work, true, Ends::limit, 2s,
         fail("auth_cancelled", "nobody answered the administrator prompt within 1 second"), false},
        {"a pause while a helper is at work", at_work, false, Ends::pause, 2s,
         fail("helper_abandoned", "paused while the installer helper was already changing files"),
         true},
        {"a helper at work past the limit", at_work, false, Ends::limit, 2s,
         fail("helper_abandoned", "the installer helper hadn't finished after 1 second, so"), true},
        // A grace well past the helper's second, so it ends within even on a loaded machine.
        {"a helper that ends within the grace after a pause", quiet + "sleep 1; exit 3", false,
         Ends::pause, 6s,
         fail("helper", "the installer helper ended without saying what it did (exit code 3)"),
         false},
    };
    const test_support::TempDir temp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path ran = temp.path() / "ran";
        ::setenv("ran", ran.c_str(), 1);
        ScriptElevator elevator({"sh", "-c", c.script, "sh"}, c.prompts);
        std::stop_source pause;
        std::jthread pauser([&] {
            if (c.ends != Ends::pause)
                return;
            while (elevator.last_pid == 0) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(200ms);
            pause.request_stop();
        });
        const HelperWait wait{pause.get_token(), c.ends == Ends::limit ? 1s : 60s, c.grace};
        auto started = std::chrono::steady_clock::now();
        auto result = run_helper_elevated("/bin/loomtide-helper", "/tmp/plan.json",
                                          std::string(64, 'a'), pipe_, elevator, wait);
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.result.error().code);
        EXPECT_TRUE(result.error().message.starts_with(c.result.error().message))
            << result.error().message;
        // Far short of the 60 seconds: the grace covers the end and the report that never came.
        EXPECT_LT(took, 2 * c.grace + 4s) << "the wait wasn't cut short";
        // A prompt is gone at once, and what it would have started never runs; a helper left
        // running still is, and keeps the report socket's name until it ends.
        EXPECT_EQ(::kill(elevator.last_pid, 0) == 0, c.left_running);
        EXPECT_EQ(platform::LocalListener::listen(pipe_).has_value(), !c.left_running);
        if (c.left_running) {
            ::kill(elevator.last_pid, SIGKILL);
            for (int i = 0; i < 500 && ::kill(elevator.last_pid, 0) == 0; ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_NE(::kill(elevator.last_pid, 0), 0) << "not reaped once it ended";
        }
        EXPECT_FALSE(fs::exists(ran));
        pipe_ = std::string(helper::report_pipe_prefix) + Uuid::v7().to_string();
    }
    ::unsetenv("ran");
}

// Every system folder below `root`.
InstallLocations locations_below(const fs::path& root) {
    return make_install_locations(
        std::nullopt,
        platform::SystemFolders{root / "pf", root / "common", root / "pd", root / "lad",
                                root / "cp", root / "pub", root / "programs", root / "desktop"});
}

TEST(ApplierFiles, ElevatedPartNeedsTheHelperProgramAndLeavesNoPlanFile) {
    const test_support::TempDir temp;
    const fs::path& root = temp.path();
    const InstallLocations locations = locations_below(root);
    ScriptElevator never({"false"}, false);
    auto applier = make_applier(locations, root / "helper",
                                {.launcher_exe = root / "bin" / "loomtide", .elevator = &never});
    // Only user-scope work: no helper, no plan file, even with the program missing.
    Plan user{1,
              {helper::op::RemoveShortcut{InstallScope::user, LinkLocation::desktop, std::nullopt,
                                          "App"}}};
    auto report = applier->apply(user, "install Demo", {});
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->ok);
    EXPECT_TRUE(never.started_with.empty());
    EXPECT_FALSE(fs::exists(root / "helper"));

    Plan both{1, {place(InstallTarget::vst3, "P.vst3/x"), user.ops[0]}};
    auto missing = applier->apply(both, "install Demo", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "helper_missing");
    EXPECT_NE(missing.error().message.find((root / "bin" / "loomtide-helper").string()),
              std::string::npos);

    // With a program there, the plan file and the pipe share one id and the file goes away.
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "loomtide-helper") << "";
    ScriptElevator failing({"sh", "-c", "exit 1", "sh"}, false);
    auto with_program =
        make_applier(locations, root / "helper",
                     {.launcher_exe = root / "bin" / "loomtide", .elevator = &failing});
    auto failed = with_program->apply(both, "install Demo", {});
    ASSERT_FALSE(failed);
    ASSERT_EQ(failing.started_with.size(), 5u);
    std::string plan_file = failing.started_with[2];
    std::string id = fs::path(plan_file).stem().string().substr(5);
    EXPECT_EQ(failing.started_with[4], std::string(helper::report_pipe_prefix) + id);
    EXPECT_FALSE(fs::exists(plan_file));
}

// A plan larger than one plan file may hold goes in several, each within both bounds, which
// together hold its operations in order; a plan within them is one file, as ever.
TEST(ApplierFiles, APlanLargerThanAPlanFileGoesInSeveral) {
    std::vector<Op> ops;
    for (int i = 0; i < 10; ++i)
        ops.push_back(helper::op::Remove{InstallTarget::support, "Lib/" + std::string(i + 1, 'f')});
    ops.push_back(helper::op::RemoveEmptyDirs{InstallTarget::support, "Lib"});
    std::string whole;
    helper::serialize_helper_plan(Plan{1, ops}, whole);
    auto ops_of = [](const std::vector<std::string>& texts) {
        std::vector<Op> all;
        for (const std::string& text : texts) {
            auto plan = helper::parse_plan(text);
            EXPECT_TRUE(plan) << text;
            if (plan)
                all.insert(all.end(), plan->ops.begin(), plan->ops.end());
        }
        return all;
    };
    std::string empty, biggest;
    helper::serialize_helper_plan(std::span<const Op>(), empty);
    for (const Op& op : ops) {
        std::string text;
        helper::serialize_helper_op(op, text);
        biggest = std::max(biggest, text, [](auto& a, auto& b) { return a.size() < b.size(); });
    }
    struct Case {
        const char* what;
        std::size_t most_ops;
        std::uint64_t most_bytes;
        std::optional<std::size_t> files;  // none: as many as the bytes take
    };
    const Case cases[] = {
        {"within both bounds", 11, whole.size(), 1},
        {"more operations than a file holds", 4, whole.size(), 3},
        {"more bytes than a file holds", 100, whole.size() / 2, std::nullopt},
        {"room for one operation a file", 100, empty.size() + biggest.size(), 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto texts = plan_file_texts(Plan{1, ops}, {.ops = c.most_ops, .bytes = c.most_bytes});
        ASSERT_TRUE(texts) << texts.error().message;
        if (c.files) {
            EXPECT_EQ(texts->size(), *c.files);
        }
        if (texts->size() == 1) {
            EXPECT_EQ(texts->front(), whole);
        }
        for (std::size_t i = 0; i < texts->size(); ++i) {
            const std::string& text = (*texts)[i];
            const std::size_t count = helper::parse_plan(text)->ops.size();
            EXPECT_LE(text.size(), c.most_bytes) << text;
            EXPECT_LE(count, c.most_ops) << text;
            // Each file is as full as it may be: the next one's first operation didn't fit.
            if (i + 1 < texts->size()) {
                std::string next;
                helper::serialize_helper_op(helper::parse_plan((*texts)[i + 1])->ops.front(), next);
                EXPECT_TRUE(count == c.most_ops || text.size() + 1 + next.size() > c.most_bytes)
                    << text;
            }
        }
        EXPECT_EQ(ops_of(*texts), ops);
    }
    // Files of fewer operations while the run takes that many files; else as full as they may be.
    struct Sized {
        const char* what;
        RunLimits limits;
        std::vector<std::size_t> counts;
    };
    const Sized sized[] = {
        {"smaller files while they fit", {.ops = 100, .files = 3, .file_ops = 4}, {4, 4, 3}},
        {"full files when smaller ones don't", {.ops = 6, .files = 2, .file_ops = 4}, {6, 5}},
        {"the bytes still bound", {.ops = 100, .bytes = whole.size() / 2, .file_ops = 10}, {}},
    };
    for (const Sized& c : sized) {
        SCOPED_TRACE(c.what);
        auto texts = plan_file_texts(Plan{1, ops}, c.limits);
        ASSERT_TRUE(texts) << texts.error().message;
        std::vector<std::size_t> counts;
        for (const std::string& text : *texts) {
            EXPECT_LE(text.size(), c.limits.bytes);
            counts.push_back(helper::parse_plan(text)->ops.size());
        }
        if (!c.counts.empty()) {
            EXPECT_EQ(counts, c.counts);
        }
        EXPECT_GE(texts->size(), 2u);
        EXPECT_EQ(ops_of(*texts), ops);
    }
    // An operation no file can hold, and more files than one run of the helper takes.
    EXPECT_EQ(plan_file_texts(Plan{1, ops}, {.ops = 5, .bytes = empty.size() + biggest.size() - 1})
                  .error()
                  .code,
              "too_large");
    std::vector<Op> many(helper::max_plans_per_run + 1,
                         helper::op::Migrate{helper::MigrateAction::disable_legacy_tandrel_vst3});
    EXPECT_EQ(plan_file_texts(Plan{1, many}, {.ops = 1, .bytes = whole.size()}).error().code,
              "too_large");
    EXPECT_TRUE(apply_never_started(
        plan_file_texts(Plan{1, many}, {.ops = 1, .bytes = whole.size()}).error()));
}

// Every plan file of a change names its install as the plan has it (the channel it comes from,
// whether it lists all the install's files), so that the helper lists what each does for it;
// the files kept are spread over the plan files as the operations are, after them, each
// file within both bounds. A kept file no plan file can hold refuses the change before anything
// runs.
TEST(ApplierFiles, KeptFilesGoInThePlanFilesAsOperationsDo) {
    std::vector<Op> ops;
    for (int i = 0; i < 5; ++i)
        ops.push_back(helper::op::Remove{InstallTarget::support, "Lib/" + std::to_string(i)});
    helper::PlanInstall install{"demo", "beta", {}, "stable", true};
    for (int i = 0; i < 6; ++i)
        install.kept.push_back({InstallTarget::vst3, "Demo.vst3/" + std::string(i + 1, 'k'),
                                std::string(64, 'a'), static_cast<std::uint64_t>(i)});
    const Plan plan{1, ops, install};
    std::string whole;
    helper::serialize_helper_plan(plan, whole);
    struct Case {
        const char* what;
        RunLimits limits;
        std::size_t files;
    };
    const Case cases[] = {
        {"one file", {.ops = 11}, 1},
        {"two items a file", {.ops = 2}, 6},
        {"the kept files past one file's bytes", {.ops = 100, .bytes = whole.size() / 2}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto texts = plan_file_texts(plan, c.limits);
        ASSERT_TRUE(texts) << texts.error().message;
        EXPECT_EQ(texts->size(), c.files);
        if (c.files == 1) {
            EXPECT_EQ(texts->front(), whole);
        }
        std::vector<Op> all;
        std::vector<helper::KeptFile> kept;
        for (const std::string& text : *texts) {
            auto read = helper::parse_plan(text);
            ASSERT_TRUE(read) << text;
            EXPECT_TRUE(helper::validate_plan(*read)) << text;
            ASSERT_TRUE(read->install) << text;
            EXPECT_EQ(read->install->product, "demo");
            EXPECT_EQ(read->install->channel, "beta");
            EXPECT_EQ(read->install->from_channel, "stable");
            EXPECT_TRUE(read->install->lists_all);
            EXPECT_LE(read->ops.size() + read->install->kept.size(), c.limits.ops) << text;
            EXPECT_LE(text.size(), c.limits.bytes) << text;
            all.insert(all.end(), read->ops.begin(), read->ops.end());
            kept.insert(kept.end(), read->install->kept.begin(), read->install->kept.end());
        }
        EXPECT_EQ(all, ops);
        EXPECT_EQ(kept, install.kept);
    }

    std::string one_kept;
    helper::serialize_helper_plan(
        Plan(1, {}, helper::PlanInstall{"demo", "beta", {install.kept.back()}}), one_kept);
    auto unheld = plan_file_texts(plan, {.ops = 2, .bytes = one_kept.size() - 1});
    ASSERT_FALSE(unheld);
    EXPECT_EQ(unheld.error().code, "too_large");
}

// Its plan files go to the helper in one run (one approval), each with its hash, and are gone
// afterwards.
TEST(ApplierFiles, SeveralPlanFilesGoToOneRunOfTheHelper) {
    const test_support::TempDir temp;
    const fs::path& root = temp.path();
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "loomtide-helper") << "";
    std::vector<Op> ops;
    for (int i = 0; i < 5; ++i)
        ops.push_back(helper::op::Remove{InstallTarget::vst3, "P.vst3/" + std::to_string(i)});
    std::atomic<int> starts = 0;
    std::vector<std::string> argv;
    class Recording : public platform::Elevator {
    public:
        Recording(std::vector<std::string>& argv, std::atomic<int>& starts)
            : argv_(argv), starts_(starts) {}
        Result<Started> start(const std::vector<std::string>& argv) const override {
            ++starts_;
            argv_ = argv;
            // The helper's answer: every plan file there with its hash, every operation removed.
            std::uint64_t removed = 0;
            bool intact = true;
            for (std::size_t i = 2; i + 1 < argv.size(); i += 2) {
                auto text = read_file(argv[i]);
                intact = intact && text && blake3_hex(as_bytes(*text)) == argv[i + 1];
                if (text)
                    removed += helper::parse_plan(*text)->ops.size();
            }
            pid_t pid = ::fork();
            if (pid == 0) {
                Report report{intact, std::nullopt, false, 0, removed, {}};
                ::_exit(send_bytes(argv.back(), helper::serialize_report_capped(report)));
            }
            return Started{pid, true};
        }

    private:
        std::vector<std::string>& argv_;
        std::atomic<int>& starts_;
    };
    Recording elevator(argv, starts);
    auto applier = make_applier(
        locations_below(root), root / "helper",
        {.launcher_exe = root / "bin" / "loomtide", .elevator = &elevator, .limits = {.ops = 2}});
    auto report = applier->apply(Plan{1, ops}, "uninstall Demo", {});
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->ok);
    EXPECT_EQ(report->removed, 5u);
    EXPECT_EQ(starts, 1);
    ASSERT_EQ(argv.size(), 2u + 2 * 3 + 1);  // program, apply, three plans and hashes, the pipe
    for (std::size_t i = 2; i < 8; i += 2) EXPECT_FALSE(fs::exists(argv[i])) << argv[i];
}

// A helper older than the launcher refuses the fields of the plan it doesn't know: the user is
// told what is wrong and what to do, not what the plan holds, and the change is known not to
// have started. Other refusals stay as they are.
TEST(ApplierFiles, AnOlderHelpersRefusalOfThePlanSaysToReinstall) {
    const test_support::TempDir temp;
    const fs::path& root = temp.path();
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "loomtide-helper") << "";
    class Answering : public platform::Elevator {
    public:
        explicit Answering(std::string error) : error_(std::move(error)) {}
        Result<Started> start(const std::vector<std::string>& argv) const override {
            pid_t pid = ::fork();
            if (pid == 0) {
                Report report{false, error_, false, 0, 0, {}};
                ::_exit(send_bytes(argv.back(), helper::serialize_report_capped(report)));
            }
            return Started{pid, true};
        }

    private:
        std::string error_;
    };
    struct Case {
        std::string said, shown;
        bool never_started;
    };
    const Case cases[] = {
        {"invalid plan: unknown field `install`, expected `version` or `ops` at line 1 column 412",
         "Loomtide's installer helper is older than the launcher and can't carry out its "
         "changes. Reinstall Loomtide, so that the helper beside it is of the same version, and "
         "try again.",
         true},
        {"invalid plan: missing field `ops`", "invalid plan: missing field `ops`", false},
        {"can't install VST3/P.vst3/x: a folder is in the way",
         "can't install VST3/P.vst3/x: a folder is in the way", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        Answering elevator(c.said);
        auto applier =
            make_applier(locations_below(root), root / "helper",
                         {.launcher_exe = root / "bin" / "loomtide", .elevator = &elevator});
        auto report =
            applier->apply(Plan{1, {place(InstallTarget::vst3, "P.vst3/x")}}, "install Demo", {});
        const Error error = report ? report_to_result(*report).error() : report.error();
        EXPECT_EQ(error.message, c.shown);
        EXPECT_EQ(apply_never_started(error), c.never_started);
    }
}

// A local user who watches the plan folder and takes the report socket's name the moment a
// plan appears would fail every install (or read the report). The plan is opened only once
// the launcher holds the name: fanotify holds the plan's creation while the test tries to take
// the name itself.
TEST(ApplierFiles, ThePlanAppearsOnlyOnceTheReportSocketIsHeld) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "fanotify needs root";
    const test_support::TempDir temp;
    const fs::path& root = temp.path();
    const InstallLocations locations = locations_below(root);
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "loomtide-helper") << "";
    fs::create_directories(root / "helper");
    UniqueFd watch(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY));
    ASSERT_TRUE(watch) << std::strerror(errno);
    ASSERT_EQ(::fanotify_mark(watch.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                              AT_FDCWD, (root / "helper").c_str()),
              0);
    std::optional<bool> taken;  // whether the watcher got the name
    std::atomic<bool> done = false;
    std::thread watcher([&] {
        // Every open below the folder waits for an answer: answer them all until the run ends.
        while (!done) {
            pollfd p{watch.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
                std::error_code ec;
                std::string name =
                    fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd), ec)
                        .filename()
                        .string();
                if (!taken && name.starts_with("plan-")) {
                    std::string id = fs::path(name).stem().string().substr(5);
                    taken = platform::LocalListener::listen(
                                std::string(helper::report_pipe_prefix) + id)
                                .has_value();
                }
                fanotify_response allow{event->fd, FAN_ALLOW};
                (void)::write(watch.get(), &allow, sizeof allow);
                ::close(event->fd);
            }
        }
    });
    ForkElevator helper(
        [](const std::string& pipe) { return send_bytes(pipe, "{\"ok\":true,\"placed\":1}"); });
    auto applier = make_applier(locations, root / "helper",
                                {.launcher_exe = root / "bin" / "loomtide", .elevator = &helper});
    auto report = applier->apply(Plan{1, {place(InstallTarget::vst3, "P.vst3/x")}}, "install", {});
    done = true;
    watcher.join();
    ASSERT_TRUE(taken.has_value()) << "the plan file was never opened";
    EXPECT_FALSE(*taken);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->placed, 1u);
    // The plan folder is the launcher's user's alone.
    EXPECT_EQ(fs::status(root / "helper").permissions() & fs::perms::all, fs::perms(0700));
}

}  // namespace
}  // namespace lt::engine
