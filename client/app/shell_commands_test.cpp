/*
 * Runs the shell, account and update commands through a CommandWorld, whose call answers "ok
 * <json>" or "error <json>". The fixture keeps references to the world's fake host, guard and
 * pending link; tests check the host's recorded calls and opened URLs, the sign-in attempt and the
 * world's restart counter. Setting world_.busy to a BusyJobs replaces the library's queue as what
 * the quit guard sees.
 */
#include <gtest/gtest.h>

#include "client/app/test_support.h"

namespace lt::app {
namespace {

class BusyJobs final : public ActiveJobs {
public:
    std::vector<std::string> active_job_names() const override { return names; }
    std::vector<std::string> names;
};

// The shell's own commands (quit, links, approvals, the self-update) and the account commands
// whose work is the API module's.
class ShellCommandsTest : public ::testing::Test {
protected:
    std::string call(std::string_view name, std::string args = "{}") {
        return world_.call(name, std::move(args));
    }

    // The account address carries an /acct path, so the test can see open_web_page join "/account"
    // onto it.
    testing::CommandWorld world_{testing::Tasks::now, "http://127.0.0.1:9/acct"};
    test::FakeAppHost& app_ = world_.host.fake;
    QuitGuard& guard_ = world_.guard;
    links::PendingLink& pending_ = world_.pending_link;
};

TEST_F(ShellCommandsTest, FixedAnswersIgnoreArguments) {
    EXPECT_EQ(call("helper_approval", R"({"anything":[1,2]})"), "ok false");
    EXPECT_EQ(call("open_helper_approval", "null"), "ok null");
}

TEST_F(ShellCommandsTest, TakePendingLink) {
    EXPECT_EQ(call("take_pending_link"), "ok null");
    // A link put in the slot is handed out once; the next take answers null again.
    pending_.put({links::LinkTarget::Kind::product, "tandrel"});
    EXPECT_EQ(call("take_pending_link"), R"(ok {"kind":"product","slug":"tandrel"})");
    EXPECT_EQ(call("take_pending_link"), "ok null");
    // A target with no slug serializes with the kind alone.
    pending_.put({links::LinkTarget::Kind::unknown_product, {}});
    EXPECT_EQ(call("take_pending_link"), R"(ok {"kind":"unknown_product"})");
}

TEST_F(ShellCommandsTest, QuitAppAnswersNullAndExits) {
    EXPECT_EQ(call("quit_app"), "ok null");
    EXPECT_EQ(app_.take_calls(), std::vector<std::string>{"exit 0"});
    // Confirmed for the rest of the process: jobs that run now hold nothing up.
    BusyJobs jobs;
    jobs.names = {"Tandrel"};
    // The jobs are made busy only after quit_app, showing its confirmation outlives the call.
    world_.busy = &jobs;
    EXPECT_FALSE(guard_.refuse_close("main"));
}

TEST_F(ShellCommandsTest, AccountCommandsReachTheApiModule) {
    api::BrowserSignIn& pending = world_.sign_in;
    EXPECT_EQ(call("open_web_page", R"({"path":"/account"})"), "ok null");
    // A path that does not start with '/' is refused as invalid_path.
    EXPECT_EQ(call("open_web_page", R"({"path":"account"})"),
              R"(error {"code":"invalid_path","message":"path must start with '/'"})");
    EXPECT_EQ(call("start_browser_sign_in"), "ok null");
    // Two URLs are opened across these calls; the first is "/account" joined onto the account
    // address.
    ASSERT_EQ(app_.opened().size(), 2u);
    EXPECT_EQ(app_.opened()[0], "http://127.0.0.1:9/acct/account");
    // start_browser_sign_in leaves an attempt in the pending sign-in, and cancel_browser_sign_in
    // clears it.
    EXPECT_TRUE(pending.attempt().with([](auto& a) { return a.has_value(); }));
    EXPECT_EQ(call("cancel_browser_sign_in"), "ok null");
    EXPECT_FALSE(pending.attempt().with([](auto& a) { return a.has_value(); }));
}

class UpdateCommandsTest : public ShellCommandsTest {
protected:
    // Every update test sees jobs_ instead of the library's queue.
    UpdateCommandsTest() { world_.busy = &jobs_; }

    BusyJobs jobs_;
    updater::PendingUpdate& waiting_ = world_.pending_update;
    std::atomic<int>& restarts_ = world_.restarts;
};

TEST_F(UpdateCommandsTest, PendingUpdateNamesTheWaitingVersion) {
    EXPECT_EQ(call("pending_update"), "ok null");
    // The third field is the version that pending_update answers, as a JSON string.
    waiting_.store({{}, "installer bytes", "0.3.0"});
    EXPECT_EQ(call("pending_update"), R"(ok "0.3.0")");
}

TEST_F(UpdateCommandsTest, RestartWaitsForConfirmationWhileJobsRun) {
    jobs_.names = {"Tandrel"};
    EXPECT_EQ(call("restart_to_update"),
              R"(error {"code":"busy","message":"wait for the current download to finish first"})");
    EXPECT_EQ(app_.take_calls(),
              (std::vector<std::string>{"show", R"(emit confirm-quit ["Tandrel"])"}));
    // restarts counts the updater's restart callback, so zero shows the busy refusal stopped
    // before the updater.
    EXPECT_EQ(restarts_, 0);

    jobs_.names.clear();
    // With no jobs the restart goes straight through: the counter becomes 1 and nothing is shown
    // or emitted.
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
    // Traced through the guard: a lone restart leaves restart asked, so quit_app restarts with no
    // exit; a close after it stores quit, so quit_app exits 0; a restart after a close stores
    // restart again, so quit_app restarts.
    const Case cases[] = {
        {"restart", {"restart"}, 1, {}},
        {"close after restart", {"restart", "close"}, 0, {"exit 0"}},
        {"restart after close", {"close", "restart"}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own world so the previous case's confirmed quit does not carry
        // over.
        testing::CommandWorld world;
        world.busy = &jobs_;
        test::FakeAppHost& app = world.host.fake;
        QuitGuard& guard = world.guard;
        jobs_.names = {"Tandrel"};
        for (const std::string& step : c.steps) {
            if (step == "restart")
                EXPECT_EQ(world.call("restart_to_update"),
                          R"(error {"code":"busy","message":"wait for the current download to )"
                          R"(finish first"})");
            else
                EXPECT_TRUE(guard.refuse_close("main"));
        }
        // Drops the show and emit calls of the refused steps, so only quit_app's calls are
        // compared.
        app.take_calls();
        EXPECT_EQ(world.call("quit_app"), "ok null");
        EXPECT_EQ(world.restarts, c.restarts);
        EXPECT_EQ(app.take_calls(), c.calls);
        // Even after a restart, quitting stays confirmed and later closes go through.
        EXPECT_FALSE(guard.refuse_close("main")) << "quitting was confirmed";
    }
}

}  // namespace
}  // namespace lt::app
