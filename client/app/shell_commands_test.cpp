#include "client/app/shell_commands.h"

#include <gtest/gtest.h>

#include "platform/credentials.h"
#include "tests/support/fake_app_host.h"

namespace lt::app {
namespace {

class NoContext : public DispatchContext {
public:
    bool has_state(Arg) const override { return true; }
    void spawn(std::function<void()> task) override { task(); }
};

class ShellCommandsTest : public ::testing::Test {
protected:
    ShellCommandsTest() { wire_shell_bodies(bodies_, app_, guard_, pending_); }

    std::string call(std::string_view name, std::string args = "{}") {
        Dispatcher dispatcher(context_, bodies_);
        std::string out;
        EXPECT_TRUE(dispatcher.invoke_handler(name, std::move(args), [&](bool ok, std::string j) {
            out = (ok ? "ok " : "error ") + j;
        }));
        return out;
    }

    test::FakeAppHost app_;
    QuitGuard guard_{app_, {}};
    links::PendingLink pending_;
    NoContext context_;
    Bodies bodies_;
};

TEST_F(ShellCommandsTest, FixedAnswersIgnoreArguments) {
    EXPECT_EQ(call("helper_approval", R"({"anything":[1,2]})"), "ok false");
    EXPECT_EQ(call("open_helper_approval", "null"), "ok null");
}

TEST_F(ShellCommandsTest, TakePendingLink) {
    EXPECT_EQ(call("take_pending_link"), "ok null");
    pending_.put({links::LinkTarget::Kind::product, "tandrel"});
    EXPECT_EQ(call("take_pending_link"), R"(ok {"kind":"product","slug":"tandrel"})");
    EXPECT_EQ(call("take_pending_link"), "ok null");
    pending_.put({links::LinkTarget::Kind::unknown_product, {}});
    EXPECT_EQ(call("take_pending_link"), R"(ok {"kind":"unknown_product"})");
}

TEST_F(ShellCommandsTest, QuitAppAnswersNullAndExits) {
    EXPECT_EQ(call("quit_app"), "ok null");
    EXPECT_EQ(app_.take_calls(), std::vector<std::string>{"exit 0"});
    EXPECT_TRUE(guard_.quit_confirmed());
}

TEST_F(ShellCommandsTest, UnbuiltBodiesAreUnavailable) {
    EXPECT_EQ(call("install_product", R"({"slug":"tandrel"})"),
              R"(error {"code":"unavailable","message":"not available in this build"})");
}

TEST_F(ShellCommandsTest, AccountCommandsReachTheApiModule) {
    api::ApiClient client = api::build_api_client("http://127.0.0.1:9", "http://127.0.0.1:9/acct");
    api::BrowserSignIn pending;
    wire_account_bodies(bodies_, app_, client, pending);

    EXPECT_EQ(call("open_web_page", R"({"path":"/account"})"), "ok null");
    EXPECT_EQ(call("open_web_page", R"({"path":"account"})"),
              R"(error {"code":"invalid_path","message":"path must start with '/'"})");
    EXPECT_EQ(call("start_browser_sign_in"), "ok null");
    ASSERT_EQ(app_.opened().size(), 2u);
    EXPECT_EQ(app_.opened()[0], "http://127.0.0.1:9/acct/account");
    EXPECT_TRUE(pending.attempt().with([](auto& a) { return a.has_value(); }));
    EXPECT_EQ(call("cancel_browser_sign_in"), "ok null");
    EXPECT_FALSE(pending.attempt().with([](auto& a) { return a.has_value(); }));
}

TEST_F(ShellCommandsTest, SignInFromALinkShowsTheWindowThenTellsThePage) {
    api::ApiClient client = api::build_api_client("http://127.0.0.1:9", "http://127.0.0.1:9");
    platform::MemoryCredentialStore credentials;
    Notify update_check;
    api::BrowserSignIn pending;

    start_sign_in_from_link(app_, api::SignInContext{client, credentials, update_check}, pending,
                            links::SignInLink{std::string(16, 'c'), std::string(16, 's')});
    EXPECT_TRUE(app_.take_calls().empty()) << "the sign-in runs as a task of its own";
    app_.run_all();
    EXPECT_EQ(
        app_.take_calls(),
        (std::vector<std::string>{
            "show", R"(emit browser-sign-in {"status":"failed","code":"no_browser_sign_in",)"
                    R"("message":"No browser sign-in is waiting. Choose Sign in with your browser )"
                    R"(again."})"}));
}

class BusyJobs final : public ActiveJobs {
public:
    std::vector<std::string> active_job_names() const override { return names; }
    std::vector<std::string> names;
};

class UpdateCommandsTest : public ShellCommandsTest {
protected:
    UpdateCommandsTest() {
        wire_shell_bodies(bodies_, app_, busy_guard_, pending_);
        wire_update_bodies(bodies_, busy_guard_, updates_);
    }

    BusyJobs jobs_;
    QuitGuard busy_guard_{app_, [this] { return &jobs_; }};
    updater::UpdateStatus status_{"not checked yet"};
    updater::PendingUpdate waiting_;
    int restarts_ = 0;
    updater::UpdaterContext updates_{
        app_, status_, waiting_,
        {},   {},      [this](const std::optional<std::string>&) { ++restarts_; }};
};

TEST_F(UpdateCommandsTest, PendingUpdateNamesTheWaitingVersion) {
    EXPECT_EQ(call("pending_update"), "ok null");
    waiting_.store({{}, "installer bytes", "0.3.0"});
    EXPECT_EQ(call("pending_update"), R"(ok "0.3.0")");
}

TEST_F(UpdateCommandsTest, RestartWaitsForConfirmationWhileJobsRun) {
    jobs_.names = {"Tandrel"};
    EXPECT_EQ(call("restart_to_update"),
              R"(error {"code":"busy","message":"wait for the current download to finish first"})");
    EXPECT_EQ(app_.take_calls(),
              (std::vector<std::string>{"show", R"(emit confirm-quit ["Tandrel"])"}));
    EXPECT_EQ(restarts_, 0);

    jobs_.names.clear();
    EXPECT_EQ(call("restart_to_update"), "ok null");
    EXPECT_EQ(restarts_, 1);
    EXPECT_EQ(app_.take_calls(), std::vector<std::string>{});
}

// "Quit anyway" answers the dialog that was shown last: after "Restart" it restarts into the
// update, after a close it quits.
TEST_F(UpdateCommandsTest, TheQuitDialogOfARestartRestartsIntoTheUpdate) {
    struct Case {
        const char* what;
        std::vector<std::string> steps;  // "restart" or "close", each refused while busy
        int restarts;
        std::vector<std::string> calls;  // after quit_app
    };
    const Case cases[] = {
        {"restart", {"restart"}, 1, {}},
        {"close after restart", {"restart", "close"}, 0, {"exit 0"}},
        {"restart after close", {"close", "restart"}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QuitGuard guard{app_, [this] { return &jobs_; }};
        Bodies bodies;
        wire_shell_bodies(bodies, app_, guard, pending_);
        wire_update_bodies(bodies, guard, updates_);
        bodies_ = bodies;
        restarts_ = 0;
        jobs_.names = {"Tandrel"};
        for (const std::string& step : c.steps) {
            if (step == "restart")
                EXPECT_EQ(call("restart_to_update"),
                          R"(error {"code":"busy","message":"wait for the current download to )"
                          R"(finish first"})");
            else
                EXPECT_TRUE(guard.refuse_close("main"));
        }
        app_.take_calls();
        EXPECT_EQ(call("quit_app"), "ok null");
        EXPECT_EQ(restarts_, c.restarts);
        EXPECT_EQ(app_.take_calls(), c.calls);
        EXPECT_TRUE(guard.quit_confirmed());
    }
}

}  // namespace
}  // namespace lt::app
