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

}  // namespace
}  // namespace lt::desktop
