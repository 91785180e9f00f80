#include "client/app/shell_commands.h"

#include <gtest/gtest.h>

#include "client/app/fake_app.h"

namespace lt::app {
namespace {

class NoContext : public DispatchContext {
public:
    bool has_state(Arg, Command) const override { return true; }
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

    testing::FakeApp app_;
    QuitGuard guard_{app_, nullptr};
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
    pending_.put(links::LinkTarget::product_page("tandrel"));
    EXPECT_EQ(call("take_pending_link"), R"(ok {"kind":"product","slug":"tandrel"})");
    EXPECT_EQ(call("take_pending_link"), "ok null");
    pending_.put(links::LinkTarget::unknown_product());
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

class FakeSignInShell : public api::SignInShell {
public:
    tl::expected<void, std::string> open_url(const std::string& url) override {
        opened.push_back(url);
        return {};
    }
    void emit_to_main(std::string_view, const std::string&) override {}
    std::vector<std::string> opened;
};

TEST_F(ShellCommandsTest, AccountCommandsReachTheApiModule) {
    FakeSignInShell shell;
    api::ApiClient client = api::build_api_client("http://127.0.0.1:9", "http://127.0.0.1:9/acct");
    api::BrowserSignIn pending;
    wire_account_bodies(bodies_, shell, client, pending);

    EXPECT_EQ(call("open_web_page", R"({"path":"/account"})"), "ok null");
    EXPECT_EQ(call("open_web_page", R"({"path":"account"})"),
              R"(error {"code":"invalid_path","message":"path must start with '/'"})");
    EXPECT_EQ(call("start_browser_sign_in"), "ok null");
    ASSERT_EQ(shell.opened.size(), 2u);
    EXPECT_EQ(shell.opened[0], "http://127.0.0.1:9/acct/account");
    EXPECT_TRUE(pending.attempt().with([](auto& a) { return a.has_value(); }));
    EXPECT_EQ(call("cancel_browser_sign_in"), "ok null");
    EXPECT_FALSE(pending.attempt().with([](auto& a) { return a.has_value(); }));
}

}  // namespace
}  // namespace lt::app
