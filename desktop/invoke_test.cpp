#include "desktop/invoke.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "desktop/handle.h"

namespace lt::desktop {
namespace {

struct Answers {
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> seen;
    std::function<void(bool, std::string)> sink() {
        return [this](bool ok, std::string json) {
            std::scoped_lock lock(mutex);
            seen.emplace_back(ok, std::move(json));
        };
    }
};

TEST(Responder, SettlesExactlyOnceFromAnyThread) {
    Answers answers;
    {
        auto responder = std::make_shared<Responder>(answers.sink());
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([responder, i] {
                if (i % 2)
                    responder->resolve(std::to_string(i));
                else
                    responder->reject_text("no");
            });
        for (auto& t : threads) t.join();
        EXPECT_TRUE(responder->settled());
    }
    EXPECT_EQ(answers.seen.size(), 1u);
}

TEST(Responder, RejectsWhenDroppedUnansweredAndQuotesTexts) {
    Answers answers;
    { Responder dropped(answers.sink()); }
    {
        Responder r(answers.sink());
        r.reject_text("Command \"x\" not found");
    }
    {
        Responder r(answers.sink());
        r.resolve("{\"a\":1}");
    }
    ASSERT_EQ(answers.seen.size(), 3u);
    EXPECT_EQ(answers.seen[0],
              (std::pair<bool, std::string>{false, "\"the command ended without an answer\""}));
    EXPECT_EQ(answers.seen[1],
              (std::pair<bool, std::string>{false, "\"Command \\\"x\\\" not found\""}));
    EXPECT_EQ(answers.seen[2], (std::pair<bool, std::string>{true, "{\"a\":1}"}));
}

TEST(StateRegistry, KeepsTheFirstObjectOfEachType) {
    struct Library {
        int id;
    };
    StateRegistry registry;
    EXPECT_EQ(registry.try_state<Library>(), nullptr);
    EXPECT_TRUE(registry.manage(Library{1}));
    EXPECT_FALSE(registry.manage(Library{2}));
    EXPECT_EQ(registry.state<Library>().id, 1);
    EXPECT_TRUE(registry.manage(std::string("other type")));
}

TEST(StateRegistryDeathTest, AskingForUnregisteredStateEndsTheProgram) {
    StateRegistry registry;
    EXPECT_EXIT(registry.state<double>(), testing::ExitedWithCode(101),
                "state requested before it was registered");
}

}  // namespace
}  // namespace lt::desktop

#include "desktop/testing/fake_app.h"

namespace lt::desktop {
namespace {

// The fake keeps main-thread work until the test runs it, as the real loop would.
TEST(FakeApp, HoldsPostedWorkAndRecordsEvents) {
    FakeApp app;
    std::vector<std::string> heard;
    app.listen("link", [&](const std::string& payload) { heard.push_back(payload); });
    std::thread([&] { app.post_to_main([&] { app.emit_to("main", "link", "null"); }); }).join();
    EXPECT_TRUE(app.emitted().empty());
    EXPECT_EQ(app.run_posted(), 1);
    EXPECT_EQ(app.emitted(), (std::vector<FakeApp::Emitted>{{"main", "link", "null"}}));
    EXPECT_EQ(heard, std::vector<std::string>{"null"});
    ASSERT_TRUE(app.create_window(WindowOptions{.label = "main"}));
    EXPECT_FALSE(app.create_window(WindowOptions{.label = "main"}));
    EXPECT_NE(app.window("main"), nullptr);
    EXPECT_EQ(app.window("Main"), nullptr);
}

}  // namespace
}  // namespace lt::desktop
