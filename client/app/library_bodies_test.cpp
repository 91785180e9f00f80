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

}  // namespace
}  // namespace lt::app
