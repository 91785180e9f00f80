/*
 * Tests for the command answer channel and the batch bound. A Responder must deliver exactly one
 * answer, even when several threads settle it at once or when it is dropped unanswered. Rejected
 * texts arrive JSON-quoted, and more_elements_than counts only the top-level elements of an array,
 * reading its raw text.
 */
#include "desktop/invoke.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "desktop/handle.h"

namespace lt::desktop {
namespace {

// Collects every answer the finish callback receives. The mutex is needed because the first test
// settles one responder from eight threads at once.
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
        // Each thread captures its own copy of the shared_ptr, so the responder dies at the end of
        // this block only after every thread has joined. The count below therefore also shows that
        // the destructor adds no second answer once the responder is settled.
        auto responder = std::make_shared<Responder>(answers.sink());
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([responder, i] {
                // Odd threads resolve and even threads reject, so both paths race; whichever
                // settles first is the one answer kept.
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
    // Answers arrive in construction order because each responder settles, or is dropped, before
    // the next one is made. The dropped one rejects with a quoted text, reject_text escapes the
    // inner quotes, and resolve passes its text through unquoted.
    ASSERT_EQ(answers.seen.size(), 3u);
    EXPECT_EQ(answers.seen[0],
              (std::pair<bool, std::string>{false, "\"the command ended without an answer\""}));
    EXPECT_EQ(answers.seen[1],
              (std::pair<bool, std::string>{false, "\"Command \\\"x\\\" not found\""}));
    EXPECT_EQ(answers.seen[2], (std::pair<bool, std::string>{true, "{\"a\":1}"}));
}

// A batch is counted from its text alone: commas inside strings and nested values are no
// calls, and the count stops at the first call past the bound.
TEST(BatchBound, CountsTheTopLevelElementsOfTheText) {
    // Five thousand empty objects: with the limit max_batch_calls the count must stop early and
    // say true, and with the limit 5000 it is exact and says false.
    std::string many = "[";
    for (int i = 0; i < 5000; ++i) many += i ? ",{}" : "{}";
    many += "]";
    struct Case {
        std::string body;
        std::size_t limit;
        bool more;
    };
    const Case cases[] = {
        {"[]", 0, false},
        {" [ ] ", 0, false},
        {"[{}]", 0, true},
        {"[{}]", 1, false},
        {"[{},{}]", 1, true},
        {R"([{"a":"x,y,z"},{"b":[1,2,3]}])", 2, false},
        {R"([{"a":"q\",,"}])", 1, false},
        {R"([1, 2 ,3])", 2, true},
        {"{\"a\":1}", 0, false},
        {many, max_batch_calls, true},
        {many, 5000, false},
        {"[{},{}", 1, true},  // torn: the parse says what is wrong with it
    };
    for (const Case& c : cases) {
        // Only the first 40 characters are traced, so the long body does not flood a failure
        // message.
        SCOPED_TRACE(c.body.substr(0, 40));
        EXPECT_EQ(more_elements_than(c.body, c.limit), c.more);
    }
}

}  // namespace
}  // namespace lt::desktop
