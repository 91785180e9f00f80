#include "client/app/library_bodies.h"

#include <gtest/gtest.h>

#include "client/library/test_support.h"

namespace lt::app {
namespace {

using Calls = std::vector<std::string>;

Result<std::string> call(const Bodies& bodies, Command command, std::string slug = {}) {
    CallArgs args;
    args.slug = std::move(slug);
    return bodies[static_cast<std::size_t>(command)](args);
}

// The library commands over a real library in a temporary data folder, and the quit guard that
// reads its queue.
class LibraryBodiesTest : public ::testing::Test {
protected:
    LibraryBodiesTest()
        : library_(dir_.path() / "data",
                   library::testing::sandbox_locations(dir_.path() / "root")) {
        wire_library_bodies(bodies_, app_, [this]() -> library::Library& { return library_; });
    }

    library::testing::TempDir dir_;
    test::FakeAppHost app_;
    library::Library library_;
    Bodies bodies_;
    LibraryJobs jobs_{library_};
    QuitGuard guard_{app_, [this] { return &jobs_; }};
};

TEST_F(LibraryBodiesTest, InstallQueuesAndTheQuitGuardSeesIt) {
    EXPECT_EQ(call(bodies_, Command::library_state),
              R"({"platform":"windows","installed":[],"downloads":[],"prefs":{},"detected":{},)"
              R"("settings":{"auto_update":false}})");
    EXPECT_FALSE(guard_.refuse_close("main"));

    EXPECT_EQ(call(bodies_, Command::install_product, "tandrel"), "null");
    Calls calls = app_.take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(R"("downloads":[{"slug":"tandrel","name":"tandrel","phase":"queued")"),
              std::string::npos)
        << calls[0];
    EXPECT_TRUE(guard_.refuse_close("main"));
    EXPECT_EQ(app_.take_calls(), (Calls{"show", R"(emit confirm-quit ["tandrel"])"}));

    EXPECT_EQ(call(bodies_, Command::cancel_download, "tandrel"), "null");
    EXPECT_FALSE(guard_.refuse_close("main"));
}

TEST_F(LibraryBodiesTest, InstallRefusesUnusableProductIds) {
    for (std::string slug : {"", "a/b", "..", "a\\b", "/abs"}) {
        auto refused = call(bodies_, Command::install_product, slug);
        ASSERT_FALSE(refused) << slug;
        EXPECT_EQ(refused.error(), (Error{"bad_product", "invalid product id"}));
    }
    EXPECT_TRUE(app_.take_calls().empty());
    EXPECT_TRUE(library_.jobs.with([](const library::JobQueue& q) { return q.queue.empty(); }));
}

// Each library command reaches its body with the arguments the front-end sends, and answers
// null or the body's error record.
TEST_F(LibraryBodiesTest, TheFrontEndsCallsReachTheLibraryCommands) {
    struct Context final : DispatchContext {
        bool has_state(Arg) const override { return true; }
        void spawn(std::function<void()> task) override { task(); }
    } context;
    Dispatcher dispatcher(context, bodies_);
    auto invoke = [&](std::string_view name, std::string args) {
        std::string answer;
        EXPECT_TRUE(dispatcher.invoke_handler(
            name, std::move(args),
            [&](bool ok, std::string json) { answer = (ok ? "ok " : "error ") + json; }));
        return answer;
    };
    ASSERT_TRUE(library_.installed.put("kelp", library::testing::installed_record("kelp", "Kelp")));

    EXPECT_EQ(invoke("set_channel", R"({"slug":"kelp","channel":"beta"})"), "ok null");
    EXPECT_EQ(invoke("set_targets", R"({"slug":"tandrel","targets":["CLAP","VST3"]})"), "ok null");
    EXPECT_EQ(invoke("set_desktop_shortcut", R"({"slug":"tandrel","enabled":true})"), "ok null");
    EXPECT_EQ(library_.prefs.get("kelp")->channel, model::Channel::beta);
    EXPECT_EQ(
        library_.prefs.get("tandrel"),
        (model::Prefs{std::nullopt,
                      std::vector{model::InstallTarget::vst3, model::InstallTarget::clap}, true}));
    EXPECT_EQ(invoke("set_auto_update", R"({"enabled":true})"), "ok null");
    EXPECT_EQ(library_.settings.get(), model::Settings{true});
    EXPECT_EQ(invoke("verify_product", R"({"slug":"kelp"})"), "ok null");
    EXPECT_EQ(invoke("verify_product", R"({"slug":"tandrel"})"),
              R"(error {"code":"not_installed","message":"not installed"})");
    EXPECT_EQ(
        invoke("reveal_product", R"({"slug":"kelp"})"),
        R"(error {"code":"missing_files","message":"the installed files are missing; try Verify"})");
    EXPECT_EQ(invoke("open_store_page", R"({"slug":"kelp"})"),
              R"(error {"code":"not_found","message":"no store page for that product"})");
}

}  // namespace
}  // namespace lt::app
