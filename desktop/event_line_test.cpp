#include "desktop/event_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace lt::desktop {
namespace {

EventLine::Delivery delivery(std::string event, std::string payload) {
    return {std::move(event), std::make_shared<const std::string>(std::move(payload))};
}

using std::chrono::milliseconds;
const EventLine::Clock::time_point start{};

// What goes out next at `now`, as "event payload", and its number; "" when nothing may go.
std::string take(EventLine& line, std::uint64_t* number = nullptr,
                 EventLine::Clock::time_point now = start) {
    auto next = line.take(now);
    if (!next)
        return "";
    if (number != nullptr)
        *number = next->first;
    return next->second.event + " " + *next->second.payload;
}

// One delivery out at a time; a newer state replaces the one still waiting while every other
// event keeps its place.
TEST(EventLine, OneAtATimeTheNewestStateAndEveryOtherEventInOrder) {
    EventLine line;
    std::uint64_t out = 0;
    line.push(delivery("library", "1"), true);
    EXPECT_EQ(take(line, &out), "library 1");
    line.push(delivery("library", "2"), true);
    line.push(delivery("notice", "a"), false);
    line.push(delivery("library", "3"), true);
    line.push(delivery("notice", "b"), false);
    EXPECT_EQ(take(line), "");  // the first is still out
    std::vector<std::string> handed;
    while (line.end(out))
        if (std::string next = take(line, &out); !next.empty())
            handed.push_back(next);
    EXPECT_EQ(handed, (std::vector<std::string>{"notice a", "library 3", "notice b"}));
}

// A delivery the page never says it ran is given up on and the next goes out; when its end
// comes late after all, it frees nothing, so two are never out at once.
TEST(EventLine, ADeliveryGivenUpOnDoesNotStopTheLineAndItsLateEndChangesNothing) {
    EventLine line;
    std::uint64_t stuck = 0;
    std::uint64_t next = 0;
    line.push(delivery("library", "1"), true);
    EXPECT_EQ(take(line, &stuck), "library 1");
    line.push(delivery("notice", "a"), false);
    line.push(delivery("library", "2"), true);

    EXPECT_TRUE(line.end(stuck));  // given up on
    EXPECT_EQ(take(line, &next), "notice a");
    EXPECT_FALSE(line.end(stuck));  // its late end
    EXPECT_EQ(take(line), "");
    EXPECT_TRUE(line.end(next));
    EXPECT_EQ(take(line), "library 2");
}

// States go out no closer together than the line's rest, the newest when the time comes;
// other events go as soon as the one out ended.
TEST(EventLine, AStateWaitsForTheRestSinceTheLastWhileOtherEventsGoAtOnce) {
    EventLine line(milliseconds(200));
    std::uint64_t out = 0;
    line.push(delivery("library", "1"), true);
    EXPECT_EQ(take(line, &out, start), "library 1");
    EXPECT_TRUE(line.end(out));
    line.push(delivery("notice", "a"), false);
    line.push(delivery("library", "2"), true);
    EXPECT_EQ(take(line, &out, start + milliseconds(10)), "notice a");
    EXPECT_TRUE(line.end(out));
    EXPECT_EQ(take(line, &out, start + milliseconds(20)), "");
    EXPECT_EQ(line.due(), start + milliseconds(200));
    line.push(delivery("library", "3"), true);
    EXPECT_EQ(take(line, &out, start + milliseconds(199)), "");
    EXPECT_EQ(take(line, &out, start + milliseconds(200)), "library 3");
    EXPECT_EQ(line.due(), std::nullopt);  // one is out
    EXPECT_TRUE(line.end(out));
    // A state hurried (a command's answer follows it) goes without its rest.
    line.push(delivery("library", "4"), true);
    EXPECT_EQ(take(line, &out, start + milliseconds(300)), "");
    line.hurry();
    EXPECT_EQ(take(line, &out, start + milliseconds(300)), "library 4");
    EXPECT_TRUE(line.end(out));
    // A state after a quiet spell goes at once.
    line.push(delivery("library", "5"), true);
    EXPECT_EQ(take(line, &out, start + milliseconds(900)), "library 5");
    // Hurried while the last is still out: it goes as soon as that one ended.
    line.push(delivery("library", "6"), true);
    EXPECT_TRUE(line.waiting());
    line.hurry();
    EXPECT_TRUE(line.end(out));
    EXPECT_EQ(take(line, &out, start + milliseconds(950)), "library 6");
    EXPECT_FALSE(line.waiting());
}

// What an answer waits for: the deliveries pushed between its command's coming and its answer
// until the page ran them; a state that replaced one of them stands for it.
TEST(EventLine, HoldsTheDeliveriesPushedBetweenACommandAndItsAnswerUntilTheyRan) {
    EventLine line;
    std::uint64_t out = 0;
    line.push(delivery("library", "1"), true, 1);
    EXPECT_EQ(take(line, &out), "library 1");
    line.push(delivery("notice", "a"), false, 2);
    line.push(delivery("library", "2"), true, 3);
    line.push(delivery("library", "3"), true, 5);  // replaces 2, stands for 3 and 5
    EXPECT_TRUE(line.holds(0, 1));                 // the one out
    EXPECT_TRUE(line.holds(2, 3));
    EXPECT_TRUE(line.holds(3, 4)) << "the newer state stands for the one pushed at 3";
    EXPECT_FALSE(line.holds(5, 9)) << "nothing pushed after 5";
    EXPECT_FALSE(line.holds(0, 0));
    EXPECT_TRUE(line.end(out));
    EXPECT_FALSE(line.holds(0, 1));
    EXPECT_EQ(take(line, &out), "notice a");
    EXPECT_TRUE(line.end(out));
    EXPECT_FALSE(line.holds(0, 2));
    EXPECT_EQ(take(line, &out), "library 3");
    EXPECT_TRUE(line.holds(2, 3));
    EXPECT_TRUE(line.end(out));
    EXPECT_FALSE(line.holds(0, 9));
}

}  // namespace
}  // namespace lt::desktop
