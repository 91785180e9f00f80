/*
 * Tests the Dispatcher against a small table of recording handlers and against the launcher's own
 * command table. Each fixture call builds a Dispatcher over a CommandWorld whose tasks wait in a
 * fake queue, drains that queue with run_all, and checks that a call was answered exactly when its
 * name was taken. Handlers write into the global `seen`, which the fixture resets, so tests can
 * check which handlers ran, in what order and with which decoded arguments. Expected rejection
 * texts are built by args_error and missing, so they match the dispatcher's wording character for
 * character.
 */
#include "client/app/dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/app/test_support.h"
#include "client/library/queue.h"

namespace lt::app {
namespace {

using testing::arguments;
using testing::CommandWorld;
using testing::Tasks;

// Builds the text call() returns for an argument rejection: "error " and then a JSON string. The
// message goes in as it stands, so a caller passes its quotes already escaped, as the
// set_auto_update case does.
std::string args_error(std::string_view key, std::string_view command, std::string_view message) {
    return "error \"invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(message) + "\"";
}

// For example, missing("slug", "later") gives: error "invalid args `slug` for command `later`:
// command later missing required key slug".
std::string missing(std::string_view key, std::string_view command) {
    return args_error(
        key, command,
        "command " + std::string(command) + " missing required key " + std::string(key));
}

// What the handlers of the table below saw, in order.
struct Seen {
    // One entry for each handler run, in order; the fields below hold only the latest arguments
    // takes_all decoded.
    std::vector<std::string> ran;
    std::string slug;
    model::Channel channel{};
    std::vector<model::InstallTarget> targets;
    bool flag = false;
};
// The handlers are captureless lambdas in a constexpr table, so they reach this global; the
// fixture's constructor clears it before each test.
Seen seen;

using S = CommandServices;
using Text = const std::string&;

// Rows of every shape the launcher's table has, whose handlers only record.
constexpr CommandRow test_table[] = {
    row("takes_all", Mode::inline_body, Needs::nothing, {"slug", "channel", "targets", "flag"},
        [](S&, Text slug, model::Channel channel, const std::vector<model::InstallTarget>& targets,
           bool flag) -> Result<std::string> {
            seen.ran.push_back("takes_all");
            seen.slug = slug;
            seen.channel = channel;
            seen.targets = targets;
            seen.flag = flag;
            // The handler's JSON text becomes the answer unchanged, so call() returns it after "ok
            // ".
            return std::string(R"({"platform":"windows"})");
        }),
    row("plain", Mode::inline_body, Needs::nothing, {},
        [](S&) -> Result<void> {
            seen.ran.push_back("plain");
            return {};
        }),
    row("fails", Mode::inline_body, Needs::nothing, {},
        [](S&) -> Result<void> { return fail("bad_product", "invalid \"product\" id"); }),
    row("throws", Mode::task, Needs::nothing, {},
        [](S&) -> Result<void> { throw std::runtime_error("boom"); }),
    row("later", Mode::task, Needs::nothing, {"slug"},
        [](S&, Text slug) -> Result<void> {
            // The slug is part of the entry, so the order of two queued runs of this task can be
            // checked.
            seen.ran.push_back("later " + slug);
            return {};
        }),
    row("shelf", Mode::inline_body, Needs::library, {"slug"},
        [](S&, Text) -> Result<void> {
            seen.ran.push_back("shelf");
            return {};
        }),
};

class DispatchTest : public ::testing::Test {
protected:
    // Clears what earlier tests recorded, so that `seen` reflects this test only.
    DispatchTest() { seen = {}; }

    // Calls a command of the table above; "not taken" for a name it does not hold.
    std::string call(std::string_view name, std::string args = "{}") {
        // A new Dispatcher for each call, so no lane or queue state carries over between calls.
        Dispatcher dispatcher(world_.services, test_table);
        std::optional<std::string> answer;
        // `answer` is captured by reference; run_all below drains every queued task before call()
        // returns, so a task's answer lands while `answer` still exists.
        bool taken = dispatcher.invoke_handler(name, arguments(args), [&](bool ok, std::string j) {
            EXPECT_FALSE(answer) << "answered twice";
            answer = (ok ? "ok " : "error ") + j;
        });
        world_.host.fake.run_all();
        // A taken name must be answered once the queue is drained, and a name that is not taken
        // must never be answered.
        EXPECT_EQ(taken, answer.has_value()) << name;
        return answer.value_or("not taken");
    }

    // Queued tasks: spawned work waits in the fake until a test runs run_all.
    CommandWorld world_{Tasks::queued};
};

TEST_F(DispatchTest, OtherNamesAreLeftToTheFramework) {
    // Near misses by case, by a trailing space or by a dash, a plugin-style name, a launcher
    // command that this table lacks, and the empty name.
    for (std::string name : {"Plain", "plain ", "take-all", "plugin:app|version", "login", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(name), "not taken");
    }
    EXPECT_TRUE(seen.ran.empty());
}

TEST_F(DispatchTest, ValuesReachTheHandlerDecoded) {
    // The unknown "extra" key is ignored, duplicate targets are kept in order, and the channel is
    // given in its map form with a null value.
    EXPECT_EQ(call("takes_all", R"({"channel":{"internal":null},"slug":"tandrel","flag":true,)"
                                R"("targets":["OBS","VST3","OBS"],"extra":1})"),
              R"(ok {"platform":"windows"})");
    EXPECT_EQ(seen.slug, "tandrel");
    EXPECT_EQ(seen.channel, model::Channel::internal);
    EXPECT_EQ(seen.targets, (std::vector<model::InstallTarget>{model::InstallTarget::obs,
                                                               model::InstallTarget::vst3,
                                                               model::InstallTarget::obs}));
    EXPECT_TRUE(seen.flag);
    EXPECT_EQ(
        call("takes_all", R"({"slug":"p\u00e4ss","channel":"beta","targets":[],"flag":false})"),
        R"(ok {"platform":"windows"})");
    EXPECT_EQ(seen.slug, "p\xc3\xa4ss");
    EXPECT_TRUE(seen.targets.empty());
    EXPECT_FALSE(seen.flag);
}

TEST_F(DispatchTest, InlineAnswersAtOnceTaskAnswersFromItsTask) {
    // Uses its own Dispatcher instead of call(), so the answers can be counted before and after
    // the queue runs.
    Dispatcher dispatcher(world_.services, test_table);
    std::vector<std::string> answers;
    auto answer = [&](bool, std::string json) { answers.push_back(json); };

    EXPECT_TRUE(dispatcher.invoke_handler("plain", arguments("{}"), answer));
    EXPECT_EQ(answers.size(), 1u);
    // An inline command answers during invoke_handler and queues no task.
    EXPECT_EQ(world_.host.fake.queued_tasks(), 0u);

    seen.ran.clear();
    EXPECT_TRUE(dispatcher.invoke_handler("later", arguments(R"({"slug":"a"})"), answer));
    EXPECT_TRUE(dispatcher.invoke_handler("later", arguments(R"({"slug":"b"})"), answer));
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_TRUE(seen.ran.empty()) << "a task's handler runs on the pool, not in the dispatcher";
    // Each task call queues its own task; neither handler has run yet.
    EXPECT_EQ(world_.host.fake.queued_tasks(), 2u);
    world_.host.fake.run_all();
    EXPECT_EQ(answers.size(), 3u);
    // The tasks ran, and answered, in the order of their calls.
    EXPECT_EQ(seen.ran, (std::vector<std::string>{"later a", "later b"}));

    // A task takes its arguments itself, with the same rules.
    EXPECT_TRUE(dispatcher.invoke_handler("later", arguments("{}"), answer));
    EXPECT_EQ(answers.size(), 3u);
    world_.host.fake.run_all();
    // The missing key is reported only once the task runs, not by invoke_handler.
    EXPECT_EQ("error " + answers.back(), missing("slug", "later"));
}

TEST_F(DispatchTest, HandlerResultsAndErrors) {
    // A void result answers "ok null"; a failed Result becomes an error object with its quotes
    // escaped; an exception thrown in a task becomes code "internal" carrying its message.
    EXPECT_EQ(call("plain"), "ok null");
    EXPECT_EQ(call("fails"), R"(error {"code":"bad_product","message":"invalid \"product\" id"})");
    EXPECT_EQ(call("throws"), R"(error {"code":"internal","message":"boom"})");
}

TEST_F(DispatchTest, ACommandThatNeedsTheLibraryWaitsForIt) {
    // With no library registered, a command that needs it is rejected by name before its handler
    // runs.
    world_.services.library = nullptr;
    EXPECT_EQ(call("shelf", R"({"slug":"a"})"),
              "error \"state `library` of command `shelf` is not registered\"");
    // Its arguments are not looked at before.
    EXPECT_EQ(call("shelf", "{}"),
              "error \"state `library` of command `shelf` is not registered\"");
    EXPECT_TRUE(seen.ran.empty());
    world_.services.library = &world_.library_services;
    // Once the library is set, the same call goes through.
    EXPECT_EQ(call("shelf", R"({"slug":"a"})"), "ok null");
}

// The launcher's own commands with their arguments missing or malformed: the front-end gets these
// texts, and nothing has happened.
TEST(Dispatch, ArgumentErrorsRejectBeforeTheHandler) {
    struct Case {
        std::string command, args, expected;
    };
    const std::string channel_error =
        "unknown variant `Stable`, expected one of `stable`, `beta`, `internal`";
    const std::string targets_error =
        "unknown variant `AAX`, expected one of `Applications`, `VST3`, `Components`, `CLAP`, "
        "`Support`, `OBS`";
    // Keys are case-sensitive, and arguments that are an array or not JSON at all count as missing
    // every key. A channel may be a string or a one-key map whose value is null.
    const Case cases[] = {
        {"install_product", "{}", missing("slug", "install_product")},
        {"install_product", R"({"Slug":"a"})", missing("slug", "install_product")},
        {"install_product", "[]", missing("slug", "install_product")},
        {"install_product", "not json", missing("slug", "install_product")},
        // Keys are taken in the row's order: the first missing one is named.
        {"set_channel", "{}", missing("slug", "set_channel")},
        {"set_channel", R"({"channel":"Stable"})", missing("slug", "set_channel")},
        {"login", R"({"password":"p"})", missing("email", "login")},
        {"launch_product", R"({"slug":"a","skip_update":true})",
         missing("skipUpdate", "launch_product")},
        {"finish_browser_sign_in", "{}", missing("code", "finish_browser_sign_in")},
        {"uninstall_product", "{}", missing("slug", "uninstall_product")},
        {"install_product", R"({"slug":null})",
         args_error("slug", "install_product", "invalid type: null, expected a string")},
        {"open_web_page", R"({"path":5})",
         args_error("path", "open_web_page", "invalid type: integer `5`, expected a string")},
        {"set_auto_update", R"({"enabled":"yes"})",
         args_error("enabled", "set_auto_update",
                    R"(invalid type: string \"yes\", expected a boolean)")},
        {"set_channel", R"({"slug":"a","channel":"Stable"})",
         args_error("channel", "set_channel", channel_error)},
        {"set_channel", R"({"slug":"a","channel":7})",
         args_error("channel", "set_channel", "invalid type: integer `7`, expected string or map")},
        {"set_channel", R"({"slug":"a","channel":{"beta":1}})",
         args_error("channel", "set_channel", "invalid type: integer `1`, expected unit")},
        {"set_targets", R"({"slug":"a","targets":["VST3","AAX"]})",
         args_error("targets", "set_targets", targets_error)},
        {"set_targets", R"({"slug":"a","targets":"VST3"})",
         args_error("targets", "set_targets",
                    R"(invalid type: string \"VST3\", expected a sequence)")},
    };
    CommandWorld world;
    // One world serves every case, so any side effect of one case would show in the checks after
    // the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_EQ(world.call(c.command, c.args), c.expected);
    }
    // Nothing reached the host, no preference was written, and no job was queued: each rejection
    // came before any work.
    EXPECT_EQ(world.host.fake.take_calls(), std::vector<std::string>{});
    EXPECT_TRUE(world.library.prefs().all().empty());
    EXPECT_TRUE(library::testing::with_queue(world.library, library::nothing_pending));
}

// A call with every argument of its row well formed.
std::string good_args(const CommandRow& row) {
    // For example, keys {"slug", "channel"} give {"slug":"text","channel":"beta"}.
    std::string out = "{";
    for (std::string_view key : row.keys()) {
        std::string value = "\"text\"";
        if (key == "channel")
            value = "\"beta\"";
        else if (key == "targets")
            value = R"(["VST3","CLAP"])";
        else if (key == "enabled" || key == "skipUpdate")
            value = "true";
        // Adds a comma only once an entry is written, since `out` holds just "{" before the first
        // one.
        out += (out.size() > 1 ? "," : "") + ("\"" + std::string(key) + "\":") + value;
    }
    return out + "}";
}

// Every command of the launcher reads the arguments its row names and runs: what it answers is
// its own (mostly an error here, with nobody signed in and nothing installed), never a rejection
// of its arguments.
TEST(Dispatch, EveryCommandTakesItsArgumentsAndRuns) {
    CommandWorld world;
    for (const CommandRow& row : command_table()) {
        SCOPED_TRACE(row.name);
        const std::string answer = world.call(row.name, good_args(row));
        // An argument rejection is an error string, `error "`, so it fails this check; errors that
        // come from running the command are objects.
        EXPECT_TRUE(answer.starts_with("ok ") || answer.starts_with("error {")) << answer;
    }
}

}  // namespace
}  // namespace lt::app
