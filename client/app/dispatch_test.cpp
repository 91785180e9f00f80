#include "client/app/dispatch.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace lt::app {
namespace {

struct Answered {
    bool ok = false;
    std::string json;
    bool operator==(const Answered&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answered& a) {
    return os << (a.ok ? "ok " : "error ") << a.json;
}

class FakeContext : public DispatchContext {
public:
    bool has_state(Arg arg) const override { return !missing.contains(arg); }
    void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    void run_tasks() {
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
    std::set<Arg> missing;
    std::deque<std::function<void()>> tasks;
};

class DispatchTest : public testing::Test {
protected:
    // Every body answers "null" and records the call, unless a test sets its own.
    DispatchTest() {
        for (std::size_t i = 0; i < command_count; ++i)
            bodies_[i] = [this, i](const CallArgs& args) -> Result<std::string> {
                ran_.push_back(std::string(command_table()[i].name));
                last_ = args;
                return std::string("null");
            };
    }

    // Calls `name` and returns its answer once every spawned task has run.
    std::optional<Answered> call(std::string_view name, std::string args = "{}") {
        Dispatcher dispatcher(context_, bodies_);
        std::optional<Answered> answer;
        bool taken = dispatcher.invoke_handler(name, std::move(args), [&](bool ok, std::string j) {
            EXPECT_FALSE(answer) << "answered twice";
            answer = Answered{ok, std::move(j)};
        });
        context_.run_tasks();
        EXPECT_EQ(taken, answer.has_value()) << name;
        return answer;
    }

    FakeContext context_;
    Bodies bodies_;
    std::vector<std::string> ran_;
    CallArgs last_;
};

std::string args_error(std::string_view key, std::string_view command, std::string_view message) {
    return "\"invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(message) + "\"";
}

std::string missing(std::string_view key, std::string_view command) {
    return args_error(
        key, command,
        "command " + std::string(command) + " missing required key " + std::string(key));
}

// A call with every value argument well formed, per command.
std::string good_args(const CommandEntry& entry) {
    std::string out = "{";
    for (Arg a : entry.args()) {
        const char* value = nullptr;
        switch (a) {
            case Arg::channel:
                value = "\"beta\"";
                break;
            case Arg::targets:
                value = "[\"VST3\",\"CLAP\"]";
                break;
            case Arg::enabled:
            case Arg::skip_update:
                value = "true";
                break;
            default:
                value = is_value_arg(a) ? "\"text\"" : nullptr;
        }
        if (value)
            out += (out.size() > 1 ? "," : "") + ("\"" + std::string(arg_key(a)) + "\":") + value;
    }
    return out + "}";
}

TEST_F(DispatchTest, EveryCommandReachesItsBody) {
    for (const auto& entry : command_table()) {
        SCOPED_TRACE(entry.name);
        ran_.clear();
        EXPECT_EQ(call(entry.name, good_args(entry)), (Answered{true, "null"}));
        EXPECT_EQ(ran_, std::vector<std::string>{std::string(entry.name)});
    }
}

TEST_F(DispatchTest, OtherNamesAreLeftToTheFramework) {
    for (std::string name : {"Login", "login ", "install-product", "plugin:app|version", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(name), std::nullopt);
    }
    EXPECT_TRUE(ran_.empty());
}

TEST_F(DispatchTest, ArgumentErrorsRejectBeforeTheBody) {
    struct Case {
        std::string command, args, expected;
    };
    const std::string channel_error =
        "unknown variant `Stable`, expected one of `stable`, `beta`, `internal`";
    const std::string targets_error =
        "unknown variant `AAX`, expected one of `Applications`, `VST3`, `Components`, `CLAP`, "
        "`Support`, `OBS`";
    const Case cases[] = {
        {"install_product", "{}", missing("slug", "install_product")},
        {"install_product", R"({"Slug":"a"})", missing("slug", "install_product")},
        {"install_product", "[]", missing("slug", "install_product")},
        // Keys are taken in table order: the first missing one is named.
        {"set_channel", "{}", missing("slug", "set_channel")},
        {"login", R"({"password":"p"})", missing("email", "login")},
        {"launch_product", R"({"slug":"a","skip_update":true})",
         missing("skipUpdate", "launch_product")},
        {"finish_browser_sign_in", "{}", missing("code", "finish_browser_sign_in")},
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_EQ(call(c.command, c.args), (Answered{false, c.expected}));
    }
    EXPECT_TRUE(ran_.empty());
}

TEST_F(DispatchTest, ValuesReachTheBodyDecoded) {
    ASSERT_TRUE(call("set_channel", R"({"channel":{"internal":null},"slug":"tandrel"})"));
    EXPECT_EQ(last_.slug, "tandrel");
    EXPECT_EQ(last_.channel, model::Channel::internal);

    ASSERT_TRUE(call("set_targets", R"({"slug":"a","targets":[]})"));
    EXPECT_TRUE(last_.targets.empty());
    ASSERT_TRUE(call("set_targets", R"({"slug":"a","targets":["OBS","VST3","OBS"]})"));
    EXPECT_EQ(last_.targets, (std::vector<model::InstallTarget>{model::InstallTarget::obs,
                                                                model::InstallTarget::vst3,
                                                                model::InstallTarget::obs}));

    ASSERT_TRUE(call("launch_product", R"({"slug":"a","skipUpdate":true})"));
    EXPECT_TRUE(last_.skip_update);
    ASSERT_TRUE(call("login", R"({"email":"a@b.c","password":"p\u00e4ss","extra":1})"));
    EXPECT_EQ(last_.email, "a@b.c");
    EXPECT_EQ(last_.password, "p\xc3\xa4ss");
}

TEST_F(DispatchTest, InlineAnswersAtOnceTaskAnswersFromItsTask) {
    Dispatcher dispatcher(context_, bodies_);
    std::vector<std::string> answers;
    auto answer = [&](bool, std::string json) { answers.push_back(json); };

    EXPECT_TRUE(dispatcher.invoke_handler("quit_app", "{}", answer));
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_TRUE(context_.tasks.empty());

    ran_.clear();
    EXPECT_TRUE(dispatcher.invoke_handler("products", "{}", answer));
    EXPECT_TRUE(dispatcher.invoke_handler("products", "{}", answer));
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_TRUE(ran_.empty()) << "a task's body runs on the pool, not in the handler";
    EXPECT_EQ(context_.tasks.size(), 2u);
    context_.run_tasks();
    EXPECT_EQ(answers.size(), 3u);
    EXPECT_EQ(ran_, (std::vector<std::string>{"products", "products"}));

    // A task takes its arguments itself, with the same rules.
    EXPECT_TRUE(dispatcher.invoke_handler("uninstall_product", "{}", answer));
    EXPECT_EQ(answers.size(), 3u);
    context_.run_tasks();
    EXPECT_EQ(answers.back(), missing("slug", "uninstall_product"));
}

TEST_F(DispatchTest, BodyResultsAndErrors) {
    bodies_[static_cast<std::size_t>(Command::library_state)] = [](const CallArgs&) {
        return Result<std::string>(R"({"platform":"windows"})");
    };
    bodies_[static_cast<std::size_t>(Command::install_product)] =
        [](const CallArgs&) -> Result<std::string> {
        return fail("bad_product", "invalid \"product\" id");
    };
    bodies_[static_cast<std::size_t>(Command::verify_product)] =
        [](const CallArgs&) -> Result<std::string> { throw std::runtime_error("boom"); };
    bodies_[static_cast<std::size_t>(Command::copy_diagnostics)] = nullptr;

    EXPECT_EQ(call("library_state"), (Answered{true, R"({"platform":"windows"})"}));
    EXPECT_EQ(call("install_product", R"({"slug":"x"})"),
              (Answered{false, R"({"code":"bad_product","message":"invalid \"product\" id"})"}));
    EXPECT_EQ(call("verify_product", R"({"slug":"x"})"),
              (Answered{false, R"({"code":"internal","message":"boom"})"}));
    EXPECT_EQ(
        call("copy_diagnostics"),
        (Answered{false, R"({"code":"unavailable","message":"not available in this build"})"}));
}

TEST_F(DispatchTest, StateObjects) {
    context_.missing = {Arg::library};
    EXPECT_EQ(
        call("library_state"),
        (Answered{false, "\"state `library` of command `library_state` is not registered\""}));
    // Without its body the command needs no state: it is simply not available.
    bodies_[static_cast<std::size_t>(Command::library_state)] = nullptr;
    EXPECT_EQ(
        call("library_state"),
        (Answered{false, R"({"code":"unavailable","message":"not available in this build"})"}));
    // Its value arguments are still checked first.
    bodies_[static_cast<std::size_t>(Command::set_channel)] = nullptr;
    EXPECT_EQ(call("set_channel", R"({"slug":"a","channel":"Beta"})").value().json,
              args_error("channel", "set_channel",
                         "unknown variant `Beta`, expected one of `stable`, `beta`, `internal`"));
    EXPECT_TRUE(ran_.empty());
}

}  // namespace
}  // namespace lt::app
