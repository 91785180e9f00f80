#include "client/library/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace lt::library {
namespace {

using namespace std::chrono_literals;
using model::DownloadEntry;
using model::JobPhase;

DownloadEntry tandrel_row() {
    DownloadEntry e;
    e.slug = "tandrel";
    e.name = "Tandrel";
    return e;
}

// A queue with one row for "tandrel", a hand-moved clock, and a count of the snapshots sent.
// Every snapshot copies the row under "queue lock" the way the real one does.
struct ProgressFixture : ::testing::Test {
    ProgressFixture() {
        jobs.with([](JobQueue& q) { q.downloads["tandrel"] = tandrel_row(); });
    }

    DownloadEntry row() {
        return jobs.with([](JobQueue& q) { return q.downloads.at("tandrel"); });
    }

    std::unique_ptr<JobProgress> reporter(std::string slug = "tandrel") {
        return std::make_unique<JobProgress>(
            jobs,
            [this] {
                jobs.with([](JobQueue& q) { (void)q.downloads.size(); });
                ++emitted;
            },
            clock, std::move(slug));
    }

    Guarded<JobQueue> jobs{"queue lock", LockRank::queue};
    ManualClock clock;
    std::atomic<int> emitted{0};
};

TEST_F(ProgressFixture, PhaseResetsTheRowAndEmitsAtOnce) {
    auto r = reporter();
    r->phase(JobPhase::preparing, 0);
    clock.advance(1s);
    r->progress(700);
    ASSERT_EQ(emitted, 2);
    r->phase(JobPhase::downloading, 1000);
    EXPECT_EQ(emitted, 3);
    DownloadEntry e = row();
    EXPECT_EQ(e.phase, JobPhase::downloading);
    EXPECT_EQ(e.total, 1000u);
    EXPECT_EQ(e.done, 0u);
    EXPECT_EQ(e.bytes_per_sec, 0u);
    EXPECT_EQ(e.name, "Tandrel");
}

TEST_F(ProgressFixture, ProgressEmitsAtMostEvery200ms) {
    auto r = reporter();
    r->phase(JobPhase::downloading, 100'000);
    ASSERT_EQ(emitted, 1);
    for (int i = 0; i < 10; ++i) {  // ten calls within 50 ms: the row moves, nothing is sent
        clock.advance(5ms);
        r->progress(100);
    }
    EXPECT_EQ(emitted, 1);
    EXPECT_EQ(row().done, 1000u);
    EXPECT_EQ(row().bytes_per_sec, 20'000u);  // 1000 bytes over 50 ms

    clock.advance(149ms);  // 199 ms after the phase began
    r->progress(1);
    EXPECT_EQ(emitted, 1);
    clock.advance(1ms);  // 200 ms
    r->progress(1);
    EXPECT_EQ(emitted, 2);
    clock.advance(199ms);  // the window restarts at the last snapshot
    r->progress(1);
    EXPECT_EQ(emitted, 2);
    clock.advance(1ms);
    r->progress(1);
    EXPECT_EQ(emitted, 3);
    EXPECT_EQ(row().done, 1004u);  // done may pass total or not: nothing clamps it
}

// A resumed download starts with what the paused one left in the cache: done, but not at any
// speed (8 MB cached and 2 MB in a second is 2 MB/s, not 10 MB/s with no time left).
TEST_F(ProgressFixture, BytesDoneBeforeThePhaseAreNoSpeed) {
    auto r = reporter();
    r->phase(JobPhase::downloading, 10'000'000);
    r->done_before(8'000'000);
    EXPECT_EQ(emitted, 2);
    EXPECT_EQ(row().done, 8'000'000u);
    EXPECT_EQ(row().bytes_per_sec, 0u);
    clock.advance(1s);
    r->progress(2'000'000);
    EXPECT_EQ(row().done, 10'000'000u);
    EXPECT_EQ(row().bytes_per_sec, 2'000'000u);

    // The next phase starts afresh.
    r->phase(JobPhase::installing, 1'000);
    clock.advance(1s);
    r->progress(1'000);
    EXPECT_EQ(row().bytes_per_sec, 1'000u);
}

// A wait for another account's install shows at once, and the job then goes on where it was:
// the installing row it interrupted comes back with its count.
TEST_F(ProgressFixture, AWaitShowsAndTheJobGoesOnWhereItWas) {
    auto r = reporter();
    r->phase(JobPhase::installing, 1'000);
    r->progress(1'000);
    const int before = emitted;
    r->waiting_for_turn(true);
    EXPECT_EQ(emitted, before + 1);
    EXPECT_EQ(row().phase, JobPhase::waiting);
    EXPECT_EQ(row().done, 1'000u);
    r->waiting_for_turn(true);  // told twice, shown once
    EXPECT_EQ(emitted, before + 1);
    r->waiting_for_turn(false);
    EXPECT_EQ(emitted, before + 2);
    DownloadEntry e = row();
    EXPECT_EQ(e.phase, JobPhase::installing);
    EXPECT_EQ(e.done, 1'000u);
    EXPECT_EQ(e.total, 1'000u);
    // A new phase while waiting is where the job is: the end of the wait leaves it.
    r->waiting_for_turn(true);
    r->phase(JobPhase::verifying, 5);
    r->waiting_for_turn(false);
    EXPECT_EQ(row().phase, JobPhase::verifying);
}

TEST_F(ProgressFixture, MissingRowIsSkipped) {
    auto r = reporter("gone");
    r->phase(JobPhase::installing, 5);
    clock.advance(300ms);
    r->progress(10);
    EXPECT_EQ(emitted, 2);  // snapshots still go out
    EXPECT_EQ(row(), tandrel_row());
}

TEST(BytesPerSecond, AveragesAndSaturates) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t done;
        std::chrono::nanoseconds elapsed;
        std::uint64_t rate;
    };
    const Case cases[] = {
        {500, 100us, 500'000},                // under 1 ms counts as 1 ms
        {500, 0ns, 500'000},                  //
        {500, -5s, 500'000},                  // a clock that went back still gives a rate
        {3000, 1500ms, 2000},                 //
        {10, 3s, 3},                          // the fraction is cut
        {0, 1s, 0},                           //
        {max, 0ns, max},                      // 2^64 * 1000 does not fit
        {max, 1s, max},                       // 2^64 - 1 rounds up to 2^64 as a double
        {max / 2, 1s, 9223372036854775808u},  // 2^63 is exact
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + " in " + std::to_string(c.elapsed.count()) + " ns");
        EXPECT_EQ(bytes_per_second(c.done, c.elapsed), c.rate);
    }
}

TEST_F(ProgressFixture, ConcurrentCallersSumExactly) {
    auto r = reporter();
    r->phase(JobPhase::downloading, 0);
    constexpr int threads = 8, calls = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                if (t == 0 && i % 100 == 0)
                    clock.advance(100ms);
                r->progress(static_cast<std::uint64_t>(t) + 1);
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(row().done, std::uint64_t{calls} * (threads * (threads + 1) / 2));
    // One snapshot per 200 ms of clock at most, plus the phase's own.
    EXPECT_LE(emitted, 1 + calls / 100 / 2);
    EXPECT_GE(emitted, 2);
}

}  // namespace
}  // namespace lt::library
