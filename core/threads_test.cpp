/*
 * Tests the concurrency primitives: ranked locks that end the program with exit code 101 when
 * taken out of order or taken again, a one-permit Notify with timeouts and stop tokens, a
 * ManualClock whose waiters wake only when it is advanced past their deadline, a TaskPool that
 * grows and shrinks, and bounded_parallel, which runs a callback over a span under a concurrency
 * limit and stops on the first error or on an outside stop. The threads are coordinated through
 * promises, atomics and polling loops with generous deadlines, so the tests keep working on a slow
 * machine rather than depending on exact timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/bounded_parallel.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "core/task_pool.h"

namespace lt {
namespace {

using namespace std::chrono_literals;

TEST(Guarded, RisingRanksNestAndValuesStay) {
    Guarded<int> queue("queue lock", LockRank::queue, 1);
    Guarded<int> store("store lock", LockRank::store, 2);
    // The queue lock is taken first and the store lock inside it, the rising order the ranks
    // allow; each with returns its lambda's result, so 1 + 2 gives 3.
    int sum = queue.with([&](int& q) { return q + store.with([](int& s) { return s; }); });
    EXPECT_EQ(sum, 3);
}

TEST(GuardedDeathTest, EndsTheProgramWithTheLockName) {
    Guarded<int> queue("queue lock", LockRank::queue);
    Guarded<int> store("store lock", LockRank::store);
    // Taking the lower-ranked queue lock while holding store breaks the order; EXPECT_EXIT runs
    // the statement in a child process and matches the message against its stderr.
    EXPECT_EXIT(store.with([&](int&) { queue.with([](int&) {}); }), testing::ExitedWithCode(101),
                "lock order violated: queue lock");
    // Taking the same lock again from inside itself is caught the same way instead of deadlocking.
    EXPECT_EXIT(queue.with([&](int&) { queue.with([](int&) {}); }), testing::ExitedWithCode(101),
                "queue lock");
    // A leaf lock never nests inside another lock, only inside the outermost reporter.
    Guarded<int> settings("settings lock");
    Guarded<int> reporter("reporter lock", LockRank::reporter);
    EXPECT_EXIT(store.with([&](int&) { settings.with([](int&) {}); }), testing::ExitedWithCode(101),
                "settings lock taken while holding store lock");
    // Even under the reporter, the leaf may not nest inside the queue lock taken between them.
    EXPECT_EXIT(reporter.with([&](int&) { queue.with([&](int&) { settings.with([](int&) {}); }); }),
                testing::ExitedWithCode(101), "settings lock taken while holding queue lock");
    EXPECT_EXIT(settings.with([&](int&) { store.with([](int&) {}); }), testing::ExitedWithCode(101),
                "store lock taken while holding settings lock");
    // The one nesting a leaf allows: directly inside the reporter, with nothing between.
    reporter.with([&](int&) { settings.with([](int&) {}); });
    // A writer holds its lock across the write and swaps the value in under a leaf.
    Guarded<int> writer("settings save lock", LockRank::writer);
    // A writer may hold a leaf inside it, but the reverse order fails.
    writer.with([&](int&) { settings.with([](int&) {}); });
    EXPECT_EXIT(settings.with([&](int&) { writer.with([](int&) {}); }),
                testing::ExitedWithCode(101),
                "settings save lock taken while holding settings lock");
    // A poisoned lock's message begins with the lock's name.
    EXPECT_EXIT(queue.with([](int&) -> int { throw std::runtime_error("boom"); }),
                testing::ExitedWithCode(101), "^queue lock poisoned");
}

// A waiter goes on only once the value is ready, the lock let go meanwhile (else the change it
// waits for could never be made); the run of work around it lets a leaf nest inside.
TEST(Guarded, WithWhenWaitsForTheValueWithTheLockLetGo) {
    Guarded<int> saves("saves lock", LockRank::leaf, 0);
    Guarded<int> run("detection lock", LockRank::detection);
    std::condition_variable changed;
    std::thread waiter([&] {
        // The test expects with_when to let go of saves while the predicate is false and then run
        // the action under the lock; v++ returns 2 and leaves 3.
        int seen = run.with([&](int&) {
            return saves.with_when(
                changed, [](const int& v) { return v >= 2; }, [](int& v) { return v++; });
        });
        EXPECT_EQ(seen, 2);
    });
    // Two increments take the value from 0 to 2, each followed by a notify so the waiter checks
    // the predicate again.
    for (int i = 0; i < 2; ++i) {
        saves.with([](int& v) { ++v; });
        changed.notify_all();
    }
    waiter.join();
    // The action's v++ ran once after the wait, so 2 became 3.
    EXPECT_EQ(saves.with([](int& v) { return v; }), 3);
}

TEST(Notify, KeepsOnePermit) {
    Notify n;
    // Two notifies before any wait leave a single permit: the wait takes it, and nothing remains
    // for try_take or the 1 ms wait.
    n.notify();
    n.notify();
    EXPECT_TRUE(n.wait());
    EXPECT_FALSE(n.try_take());
    EXPECT_EQ(n.wait_for(1ms), Wake::timed_out);
}

TEST(Notify, StopEndsTheWait) {
    Notify n;
    std::stop_source stop;
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    // The stop requested by the other thread after 10 ms ends the wait long before its 10 s
    // timeout.
    EXPECT_EQ(n.wait_for(10s, stop.get_token()), Wake::stopped);
    t.join();
}

TEST(ManualClock, WakesWaitersOnlyWhenTheirDeadlinePasses) {
    ManualClock clock;
    Notify n;
    std::atomic<int> result{-1};
    std::thread t([&] { result = static_cast<int>(clock.wait_for(n, 600s, {})); });
    while (clock.waiters() == 0) std::this_thread::yield();
    // One second short of the 600 s deadline must not wake the waiter; the short real sleep gives
    // a wrongly woken thread time to store its result.
    clock.advance(599s);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(result.load(), -1);
    // The last second reaches the deadline, so the wait returns timed_out and the thread can be
    // joined.
    clock.advance(1s);
    t.join();
    EXPECT_EQ(result.load(), static_cast<int>(Wake::timed_out));

    std::thread t2([&] { result = static_cast<int>(clock.wait_for(n, 600s, {})); });
    // A notify wakes the clock wait with no advance; the test relies on Notify keeping the permit
    // even if it lands before t2 starts waiting.
    n.notify();
    t2.join();
    EXPECT_EQ(result.load(), static_cast<int>(Wake::notified));
}

TEST(TaskPool, RunsSubmittedWork) {
    TaskPool pool(3);
    std::vector<std::future<int>> futures;
    for (int i = 0; i < 20; ++i) futures.push_back(pool.submit([i] { return i * i; }));
    int sum = 0;
    for (auto& f : futures) sum += f.get();
    // The sum of the squares from 0 to 19 is 19 * 20 * 39 / 6 = 2470.
    EXPECT_EQ(sum, 2470);
}

TEST(TaskPool, StalledTasksDelayNoOther) {
    // Tasks that block (a slow server, a prompt) must not hold up the next command's task.
    TaskPool pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<void>> stalled;
    // Sixteen tasks block on one shared future, so the quick task can finish within 10 s only if
    // the pool starts a worker beyond those held.
    for (int i = 0; i < 16; ++i) stalled.push_back(pool.submit([released] { released.wait(); }));
    auto quick = pool.submit([] { return 42; });
    auto status = quick.wait_for(10s);
    // Released before the assert, so a failing assert does not leave the stalled tasks blocked
    // while the pool is destroyed.
    release.set_value();
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(quick.get(), 42);
    for (auto& f : stalled) f.get();
    EXPECT_LE(pool.size(), pool.max_size());
}

TEST(TaskPool, GrowsNoFurtherThanItsCapAndLetsIdleWorkersGo) {
    // A cap of two workers; the 20 ms is the idle time the later checks wait out before the
    // workers are gone.
    TaskPool pool(2, 20ms);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 5; ++i)
        futures.push_back(pool.submit([&, released] {
            ++started;
            released.wait();
        }));
    // Two run; the rest wait for a worker, in order.
    while (started.load() < 2) std::this_thread::yield();
    // With the cap reached, the other three tasks are queued rather than given new workers.
    EXPECT_EQ(pool.size(), 2u);
    release.set_value();
    for (auto& f : futures) f.get();
    EXPECT_EQ(started.load(), 5);
    // Idle workers end on their own; later work starts new ones.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         pool.size() > 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    // Both workers have ended after being idle; the loop above polls for up to 10 s.
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

TEST(TaskPool, ComesToRestWhenTheLastRunningTaskEnds) {
    std::atomic<int> rests{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        // The third argument is called each time the pool comes to rest with no task running.
        TaskPool pool(4, 10s, [&] { ++rests; });
        auto slow = pool.submit([released] { released.wait(); });
        // Ends while the slow one still runs: no rest yet.
        pool.submit([] {}).get();
        release.set_value();
        slow.get();
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             rests.load() == 0 && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(1ms);
        // Exactly one rest: the quick task that ended while the slow one still ran did not count.
        EXPECT_EQ(rests.load(), 1);
        // A later task alone comes to rest by itself.
        pool.submit([] {}).get();
    }  // the workers are joined: every check they make has been made
    // Destroying the pool at the closing brace joins its workers, so the second rest has been
    // recorded by this point.
    EXPECT_EQ(rests.load(), 2);
}

TEST(BoundedParallel, NeverExceedsTheLimitAndReturnsEveryValue) {
    std::vector<int> items(40);
    for (int i = 0; i < 40; ++i) items[i] = i;
    std::atomic<int> in_flight{0}, peak{0};
    auto r = bounded_parallel(std::span(items), 8,
                              [&](int& i, std::stop_token) -> Result<int> {
                                  int now = ++in_flight;
                                  int prev = peak.load();
                                  // compare_exchange_weak reloads prev on failure, so the loop
                                  // raises peak to now unless another call has already raised it
                                  // as high or higher.
                                  while (now > prev && !peak.compare_exchange_weak(prev, now)) {
                                  }
                                  // Held until a second call runs beside it: on a loaded
                                  // machine the overlap comes late, but it must come.
                                  for (int k = 0; k < 10'000 && peak.load() < 2; ++k)
                                      std::this_thread::sleep_for(1ms);
                                  std::this_thread::sleep_for(1ms);
                                  --in_flight;
                                  return i;
                              },
                              {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 40u);
    // The peak stays within the limit of 8 and reaches at least 2, which shows that calls did run
    // side by side.
    EXPECT_LE(peak.load(), 8);
    EXPECT_GE(peak.load(), 2);
}

TEST(BoundedParallel, FirstErrorStopsTheRunAndSignalsInFlightCalls) {
    std::vector<int> items(100, 0);
    std::atomic<int> started{0}, saw_stop{0};
    auto r = bounded_parallel(std::span(items), 4,
                              [&](int&, std::stop_token st) -> Result<void> {
                                  int n = ++started;
                                  // The third call to start fails, and the run's result must be
                                  // exactly this error.
                                  if (n == 3)
                                      return fail("corrupt", "bad chunk");
                                  // Calls in flight wait up to 200 ms for the stop that the
                                  // failure should request on their token.
                                  for (int k = 0; k < 200 && !st.stop_requested(); ++k)
                                      std::this_thread::sleep_for(1ms);
                                  if (st.stop_requested())
                                      ++saw_stop;
                                  return {};
                              },
                              {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{"corrupt", "bad chunk"}));
    // The failure stopped the run before all 100 items had started.
    EXPECT_LT(started.load(), 100);
    EXPECT_GE(saw_stop.load(), 1);
}

TEST(BoundedParallel, OutsideStopLetsCallsInFlightFinish) {
    std::vector<int> items(50, 0);
    std::stop_source pause;
    std::atomic<int> started{0}, finished{0};
    auto r = bounded_parallel(
        std::span(items), 8,
        [&](int&, std::stop_token st) -> Result<void> {
            // The eighth start requests the outside stop; calls already running must finish
            // without their own token being stopped.
            if (++started == 8)
                pause.request_stop();
            std::this_thread::sleep_for(5ms);
            EXPECT_FALSE(st.stop_requested());
            ++finished;
            return {};
        },
        pause.get_token());
    // An outside stop gives a cancelled/paused error, every started call finished, and the
    // remaining items were never started.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "cancelled");
    EXPECT_EQ(r.error().message, "paused");
    EXPECT_EQ(started.load(), finished.load());
    EXPECT_LT(started.load(), 50);
}

TEST(BoundedParallel, ACallThatNoticesThePauseItselfDoesNotStopTheOthers) {
    std::vector<int> items{0, 1, 2};
    std::stop_source pause;
    std::atomic<bool> second_answered{false}, first_saw_stop{false};
    auto r = bounded_parallel(
        std::span(items), 2,
        [&](int& i, std::stop_token st) -> Result<void> {
            if (i == 0) {
                while (!second_answered) std::this_thread::yield();
                std::this_thread::sleep_for(20ms);  // time for the runner to take the answer
                first_saw_stop = st.stop_requested();
                return {};
            }
            // The call that notices the pause and answers cancelled is not treated as a first
            // error that stops its neighbours.
            pause.request_stop();  // the pause lands just as this call starts
            second_answered = true;
            return fail("cancelled", "paused");
        },
        pause.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{"cancelled", "paused"}));
    EXPECT_FALSE(first_saw_stop.load());
}

}  // namespace
}  // namespace lt
