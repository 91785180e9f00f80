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

}  // namespace
}  // namespace lt::app
