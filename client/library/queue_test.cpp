#include "client/library/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "client/engine/pending.h"
#include "client/library/catalogue.h"
#include "client/library/library_internal.h"
#include "client/library/snapshot.h"
#include "client/library/test_support.h"
#include "tests/support/sync_journal.h"

namespace lt::library {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using model::DownloadEntry;
using model::JobPhase;

Job job(std::string slug, JobReason reason = JobReason::install) {
    Job j;
    j.slug = std::move(slug);
    j.kind.reason = reason;
    return j;
}

// The queue with a runner whose answer per product the test sets, a recorded launcher and a
// hand-moved clock. A product without an answer succeeds.
struct QueueFixture : ::testing::Test {
    QueueFixture()
        : library(dir.path() / "data", sandbox_locations(dir.path() / "root")),
          services{events.host(),
                   [this](const Job& j, std::stop_token stop) { return run(j, std::move(stop)); },
                   [this](std::string_view slug) -> Result<void> {
                       std::lock_guard lock(mutex);
                       launched.emplace_back(slug);
                       return launch_answer;
                   },
                   clock} {}

    Result<void> run(const Job& j, std::stop_token stop) {
        std::function<Result<void>(std::stop_token)> answer;
        {
            std::lock_guard lock(mutex);
            ran.push_back(j.slug);
            if (auto found = answers.find(j.slug); found != answers.end())
                answer = found->second;
        }
        return answer ? answer(std::move(stop)) : Result<void>{};
    }

    std::optional<DownloadEntry> row(const std::string& slug) {
        return state_of(library).jobs.with([&](JobQueue& q) -> std::optional<DownloadEntry> {
            auto found = q.downloads.find(slug);
            return found == q.downloads.end() ? std::nullopt
                                              : std::optional<DownloadEntry>(found->second);
        });
    }

    std::size_t queued() {
        return state_of(library).jobs.with([](JobQueue& q) { return q.queue.size(); });
    }

    // Starts the next job on a thread of its own. Its runner holds on until `release` is
    // fulfilled, then ends paused when its stop flag was set by then, else with the value given.
    std::future<bool> run_blocking(const std::string& slug,
                                   std::shared_future<Result<void>> release) {
        auto started = std::make_shared<std::promise<void>>();
        std::future<void> running = started->get_future();
        {
            std::lock_guard lock(mutex);
            answers[slug] = [release, started](std::stop_token stop) -> Result<void> {
                started->set_value();
                release.wait();
                if (stop.stop_requested())
                    return fail(engine::paused_error());
                return release.get();
            };
        }
        auto done =
            std::async(std::launch::async, [this] { return run_next_job(library, services); });
        running.wait();
        return done;
    }

    TempDir dir;
    LogLines log;
    RecordingHost events;
    ManualClock clock;
    Library library;
    std::mutex mutex;
    std::map<std::string, std::function<Result<void>(std::stop_token)>> answers;
    std::vector<std::string> ran;
    std::vector<std::string> launched;
    Result<void> launch_answer;
    QueueServices services;
};

TEST_F(QueueFixture, EnqueueNamesTheRowAndDropsDuplicates) {
    replace_catalogue(library, library.account_generation(), {[] {
                          model::Product p;
                          p.slug = "tandrel";
                          p.name = "Tandrel";
                          return p;
                      }()});
    enqueue_job(library, job("tandrel"));
    enqueue_job(library, job("tandrel", JobReason::verify));
    EXPECT_EQ(queued(), 1u);
    DownloadEntry r = *row("tandrel");
    EXPECT_EQ(r.name, "Tandrel");
    EXPECT_EQ(r.phase, JobPhase::queued);
    EXPECT_FALSE(r.paused);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(events.take().empty());  // the caller emits

    // A failed row is replaced by a queued one without the old message.
    answers["tandrel"] = [](std::stop_token) -> Result<void> { return fail("network", "down"); };
    ASSERT_TRUE(run_next_job(library, services));
    EXPECT_EQ(row("tandrel")->error, "down");
    enqueue_job(library, job("tandrel"));
    EXPECT_EQ(row("tandrel")->error, std::nullopt);
    EXPECT_EQ(row("tandrel")->phase, JobPhase::queued);
}

TEST_F(QueueFixture, ASignOutStopsTheQueuedJobsOnceAndQuietly) {
    const std::uint64_t before = library.account_generation();
    enqueue_job(library, job("running"));
    enqueue_job(library, job("waiting"));
    enqueue_job(library, job("launch", JobReason::update_before_launch));
    state_of(library).jobs.with([](JobQueue& q) { q.launch_after_job.insert("launch"); });
    // The running job meets the sign-out when it next needs the session.
    std::promise<Result<void>> finish;
    auto done = run_blocking("running", finish.get_future().share());
    log.take();

    forget_catalogue(library);
    // The queued rows stay, failed, saying why (Retry requeues).
    EXPECT_EQ(stop_queued_jobs(library, stopped_by_sign_out),
              (std::vector<std::string>{"waiting", "launch"}));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"job"}));
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(queued(), 0u);
    for (const char* slug : {"waiting", "launch"}) {
        EXPECT_EQ(row(slug)->error, stopped_by_sign_out) << slug;
        EXPECT_EQ(row(slug)->phase, JobPhase::queued) << slug;
    }
    EXPECT_TRUE(
        state_of(library).jobs.with([](JobQueue& q) { return q.launch_after_job.empty(); }));

    finish.set_value(fail("unauthorized", "you're signed out"));
    EXPECT_TRUE(done.get());
    // No signed-out, and no failure told: the next sign-in tells it.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"library"}));
    EXPECT_EQ(row("running")->error, stopped_by_sign_out);
    EXPECT_EQ(log.take(), (std::vector<std::string>{
                              "INFO library: running: install stopped after 0.0 s: you signed "
                              "out"}));

    // A job of the account that signed out, queued by a pass that began before, never lands;
    // one that isn't tied to a pass, such as the user's own install, is queued as before.
    enqueue_job(library, job("dropped"), before);
    EXPECT_FALSE(row("dropped"));
    enqueue_job(library, job("waiting"));
    EXPECT_EQ(row("waiting")->error, std::nullopt);
    EXPECT_EQ(queued(), 1u);
}

TEST_F(QueueFixture, OutcomesSetTheRowAndTheLog) {
    struct Case {
        std::string slug;
        Result<void> answer;
        std::chrono::milliseconds takes;
        std::optional<DownloadEntry> row;  // slug and name are the slug
        std::string line;
        std::string told;  // the "job" event after the row changed
    };
    auto left = [](std::string slug, bool paused, std::optional<std::string> error) {
        DownloadEntry e;
        e.slug = e.name = slug;
        e.phase = JobPhase::downloading;
        e.done = 10;
        e.total = 100;
        e.paused = paused;
        e.error = std::move(error);
        return e;
    };
    const Case cases[] = {
        {"ok",
         {},
         1500ms,
         std::nullopt,
         "INFO library: ok: install finished in 1.5 s",
         R"({"slug":"ok","name":"ok","outcome":"finished","error":null})"},
        {"pause", fail("cancelled", "paused"), 40ms, left("pause", true, std::nullopt),
         "INFO library: pause: install paused after 0.0 s",
         R"({"slug":"pause","name":"pause","outcome":"paused","error":null})"},
        {"full", fail("disk_full", "Not enough space: needs 1.5 GB more"), 2200ms,
         left("full", false, "Not enough space: needs 1.5 GB more"),
         "WARN ui: full: install failed after 2.2 s: disk_full: Not enough space: needs 1.5 GB "
         "more",
         R"({"slug":"full","name":"full","outcome":"failed",)"
         R"("error":"Not enough space: needs 1.5 GB more"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slug);
        enqueue_job(library, job(c.slug));
        answers[c.slug] = [&](std::stop_token) {
            // The reporter's work: the row moves while the job runs.
            state_of(library).jobs.with([&](JobQueue& q) {
                auto& e = q.downloads.at(c.slug);
                e.phase = JobPhase::downloading;
                e.done = 10;
                e.total = 100;
                e.bytes_per_sec = 999;
            });
            clock.advance(c.takes);
            return c.answer;
        };
        log.take();
        ASSERT_TRUE(run_next_job(library, services));
        EXPECT_EQ(row(c.slug), c.row);
        EXPECT_EQ(log.take(), (std::vector<std::string>{
                                  "INFO library: " + c.slug + ": install started", c.line}));
        // Each step told as it happens, the end after the state that shows it.
        std::vector<std::string> sent = events.take();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0], R"(job {"slug":")" + c.slug + R"(","name":")" + c.slug +
                               R"(","outcome":"started","error":null})");
        EXPECT_TRUE(sent[1].starts_with("library {"));
        EXPECT_EQ(sent[2], "job " + c.told);
    }
    EXPECT_FALSE(run_next_job(library, services));  // nothing left
    // Paused and failed rows are not busy; the quit guard sees none of them.
    EXPECT_TRUE(active_job_names(library).empty());
}

TEST_F(QueueFixture, ExceptionEscapingAJobFailsOnlyThatJob) {
    enqueue_job(library, job("boom"));
    enqueue_job(library, job("next"));
    answers["boom"] = [](std::stop_token) -> Result<void> {
        throw std::runtime_error("bad state");
    };
    ASSERT_TRUE(run_next_job(library, services));
    EXPECT_EQ(row("boom")->error, "unexpected error: bad state");
    ASSERT_TRUE(run_next_job(library, services));
    EXPECT_EQ(ran, (std::vector<std::string>{"boom", "next"}));
    EXPECT_FALSE(row("next"));
}

TEST_F(QueueFixture, ARejectedSessionIsSaidOnceAndStopsTheJobsBehind) {
    enqueue_job(library, job("a"));
    enqueue_job(library, job("b"));
    enqueue_job(library, job("c"));
    answers["a"] = [](std::stop_token) -> Result<void> {
        return fail("unauthorized", "your session has expired");
    };
    ASSERT_TRUE(run_next_job(library, services));
    std::vector<std::string> sent = events.take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[0].starts_with("job {"));
    EXPECT_TRUE(sent[1].starts_with("library {"));
    // The failure is told by the next sign-in, as are the jobs it stopped.
    EXPECT_EQ(sent[2], "signed-out \"Your session ended. Sign in again.\"");
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  "INFO library: a: install started",
                  "WARN ui: a: install failed after 0.0 s: unauthorized: your session has expired",
                  "INFO library: stopped the queued jobs of b, c: the session ended",
                  "WARN ui: session ended (the server rejected it); back to sign-in"}));
    EXPECT_EQ(row("a")->error, "your session has expired");
    EXPECT_EQ(row("b")->error, stopped_by_session_end);
    EXPECT_EQ(row("c")->error, stopped_by_session_end);
    EXPECT_FALSE(run_next_job(library, services)) << "nothing is left to meet the rejection";
    EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
}

TEST_F(QueueFixture, AJobThatStartsWithoutASessionFailsWithoutAnyoneRejectingIt) {
    services.signed_in = [] { return false; };
    enqueue_job(library, job("a"));
    enqueue_job(library, job("b"));
    answers["a"] = [](std::stop_token) -> Result<void> {
        return fail("unauthorized", "you're signed out");
    };
    ASSERT_TRUE(run_next_job(library, services));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"job", "library", "job"}));
    std::vector<std::string> lines = log.take();
    EXPECT_EQ(lines.back(),
              "WARN ui: a: install failed after 0.0 s: unauthorized: you're signed out");
    EXPECT_EQ(row("a")->error, "you're signed out");
    EXPECT_EQ(queued(), 1u);
}

TEST_F(QueueFixture, PauseRunningAndRemoveQueued) {
    enqueue_job(library, job("run"));
    enqueue_job(library, job("wait"));
    enqueue_job(library, job("also"));
    std::promise<Result<void>> finish;
    auto done = run_blocking("run", finish.get_future().share());

    // Four rows: running, two queued, and a failed one; two are busy... plus a paused one.
    state_of(library).jobs.with([](JobQueue& q) {
        DownloadEntry failed, paused;
        failed.slug = failed.name = "failed";
        failed.error = "disk full";
        paused.slug = paused.name = "paused";
        paused.paused = true;
        q.downloads["failed"] = failed;
        q.downloads["paused"] = paused;
    });
    auto names = active_job_names(library);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"also", "run", "wait"}));

    log.take();
    ASSERT_FALSE(cancel_job(library, "wait").failure);  // queued: job and row go
    EXPECT_EQ(queued(), 1u);
    EXPECT_FALSE(row("wait"));
    ASSERT_FALSE(cancel_job(library, "ghost").failure);  // nothing there: logged all the same
    // Queuing the running product again while its pause is pending changes nothing.
    ASSERT_FALSE(cancel_job(library, "run").failure);
    enqueue_job(library, job("run"));
    EXPECT_EQ(queued(), 1u);
    finish.set_value({});
    EXPECT_TRUE(done.get());
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(row("run")->paused, true);
    EXPECT_EQ(row("run")->error, std::nullopt);
    std::vector<std::string> lines = log.take();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "INFO library: wait: removed from the queue");
    EXPECT_EQ(lines[1], "INFO library: ghost: removed from the queue");
    EXPECT_EQ(lines[2], "INFO library: run: pause requested");
    // Cancelling emits nothing of itself: its command shows the change.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"job", "library", "job"}));

    // Resuming replaces the paused row; cancelling the paused row removes it.
    enqueue_job(library, job("run"));
    EXPECT_EQ(row("run")->paused, false);
    ASSERT_FALSE(cancel_job(library, "run").failure);
    EXPECT_FALSE(row("run"));
    EXPECT_EQ(queued(), 1u);  // "also" stays
}

TEST_F(QueueFixture, LaunchAfterJob) {
    // Whether a change may have stopped part-way is what the job leaves on disk: its intent.
    enum Left { nothing, intent };
    struct Case {
        std::string name;
        Result<void> job_answer;
        Result<void> launch_answer;
        bool cancel_first;
        std::vector<std::string> launched;
        std::vector<std::string> notices;
        Left left = nothing;
    };
    const Case cases[] = {
        {"success starts it", {}, {}, false, {"p"}, {}},
        {"a failed start is a notice",
         {},
         fail("launch_failed", "couldn't start P: denied"),
         false,
         {"p"},
         {"notice \"couldn't start P: denied\""}},
        {"a failed update starts the installed copy",
         fail("network", "couldn't reach the Loomtide servers"),
         {},
         false,
         {"p"},
         {"notice \"Couldn't update P: couldn't reach the Loomtide servers\""}},
        {"a refused update starts the installed copy",
         fail("daw_running", "Quit Live before updating P."),
         {},
         false,
         {"p"},
         {"notice \"Couldn't update P: Quit Live before updating P.\""}},
        {"an update without space starts the installed copy",
         fail("disk_full", "Not enough space: needs 1.5 GB more"),
         {},
         false,
         {"p"},
         {"notice \"Couldn't update P: Not enough space: needs 1.5 GB more\""}},
        // The files may be half old, half new: not started.
        {"a failed apply starts nothing",
         fail("install_failed", "couldn't place Applications/P/p.exe"),
         {},
         false,
         {},
         {"notice \"Couldn't update P: couldn't place Applications/P/p.exe. It wasn't started "
          "because the update stopped part-way; try Verify.\""},
         intent},
        {"a helper that broke off starts nothing",
         fail("helper", "the installer helper ended without a report"),
         {},
         false,
         {},
         {"notice \"Couldn't update P: the installer helper ended without a report. It wasn't "
          "started because the update stopped part-way; try Verify.\""},
         intent},
        {"a helper left at work starts nothing",
         fail("helper_abandoned", "paused while the installer helper was at work"),
         {},
         false,
         {},
         {"notice \"Couldn't update P: paused while the installer helper was at work. It "
          "wasn't started because the update stopped part-way; try Verify.\""},
         intent},
        // Every file is new but the records are old.
        {"an update that couldn't be recorded starts nothing",
         fail("not_recorded",
              "the files are in place but couldn't be recorded: No space left on device; try "
              "Verify"),
         {},
         false,
         {},
         {"notice \"Couldn't update P: the files are in place but couldn't be recorded: No "
          "space left on device; try Verify. It wasn't started.\""},
         intent},
        // A run that failed at its first file took its intent back: the copy is as it was.
        {"an apply that changed nothing starts the installed copy",
         fail("install_failed", "couldn't place Applications/P/p.exe"),
         {},
         false,
         {"p"},
         {"notice \"Couldn't update P: couldn't place Applications/P/p.exe\""}},
        {"a paused update starts nothing", fail("cancelled", "paused"), {}, false, {}, {}},
        {"cancelling the queued job forgets the launch", {}, {}, true, {}, {}},
    };
    ASSERT_TRUE(library.installed().put("p", installed_record("p", "P")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        launched.clear();
        launch_answer = c.launch_answer;
        const std::filesystem::path product_dir = library.products_dir / "p";
        answers["p"] = [&](std::stop_token) {
            if (c.left == intent)
                write_text(product_dir / engine::pending_file_name, "{}");
            return c.job_answer;
        };
        state_of(library).jobs.with([](JobQueue& q) { q.launch_after_job.insert("p"); });
        enqueue_job(library, job("p", JobReason::update_before_launch));
        if (c.cancel_first) {
            ASSERT_FALSE(cancel_job(library, "p").failure);
            EXPECT_FALSE(run_next_job(library, services));
        } else {
            ASSERT_TRUE(run_next_job(library, services));
        }
        EXPECT_EQ(launched, c.launched);
        std::vector<std::string> notices;
        for (const std::string& e : events.take())
            if (e.starts_with("notice "))
                notices.push_back(e);
        EXPECT_EQ(notices, c.notices);
        EXPECT_TRUE(
            state_of(library).jobs.with([](JobQueue& q) { return q.launch_after_job.empty(); }));
        ASSERT_FALSE(cancel_job(library, "p").failure);  // clear the row for the next case
        std::filesystem::remove(product_dir / engine::pending_file_name);
        events.take();
    }
}

// While a product is being uninstalled its queued job waits where it is: the loop passes it
// by, nothing new is queued for it, and only an uninstall that removed the files takes the job,
// the row and the launch-after mark away.
TEST_F(QueueFixture, UninstallingMarkHoldsTheProductsJobsUntilItEnds) {
    enqueue_job(library, job("run"));
    enqueue_job(library, job("gone", JobReason::update_before_launch));
    enqueue_job(library, job("other"));
    state_of(library).jobs.with([](JobQueue& q) { q.launch_after_job.insert("gone"); });
    std::promise<Result<void>> finish;
    auto done = run_blocking("run", finish.get_future().share());

    EXPECT_EQ(begin_uninstall(library, "run"), UninstallMark::job_running);
    ASSERT_EQ(begin_uninstall(library, "gone"), UninstallMark::marked);
    EXPECT_EQ(begin_uninstall(library, "gone"), UninstallMark::already_marked);
    ASSERT_EQ(begin_uninstall(library, "fresh"), UninstallMark::marked);
    enqueue_job(library, job("fresh"));  // an auto-update arriving meanwhile
    EXPECT_FALSE(row("fresh"));
    // A cancel that finds nothing of the product but its uninstall says that it can't stop it.
    events.take();
    log.take();
    Cancelled refused = cancel_job(library, "fresh");
    EXPECT_FALSE(refused.changed);
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(*refused.failure,
              (Error{"busy", "fresh is being uninstalled; that can't be stopped part-way"}));
    EXPECT_TRUE(log.take().empty());
    state_of(library).jobs.with([](JobQueue& q) {
        EXPECT_EQ(q.queue.size(), 2u);
        EXPECT_TRUE(q.downloads.count("gone"));
        EXPECT_TRUE(q.launch_after_job.count("gone"));
    });
    auto busy = active_job_names(library);
    std::sort(busy.begin(), busy.end());
    EXPECT_EQ(busy, (std::vector<std::string>{"fresh", "gone", "other", "run"}));

    finish.set_value({});
    EXPECT_TRUE(done.get());
    ASSERT_TRUE(run_next_job(library, services));
    EXPECT_FALSE(run_next_job(library, services)) << "the held job does not start";
    EXPECT_EQ(ran, (std::vector<std::string>{"run", "other"}));

    // A refused uninstall gives the job back to the loop, which is woken for it.
    state_of(library).wake.try_take();
    EXPECT_FALSE(end_uninstall(library, "gone", UninstallEnd::kept));
    EXPECT_TRUE(state_of(library).wake.try_take());
    ASSERT_TRUE(run_next_job(library, services));
    EXPECT_EQ(ran.back(), "gone");

    // A finished one takes whatever the product still had.
    enqueue_job(library, job("gone"));
    state_of(library).jobs.with([](JobQueue& q) { q.launch_after_job.insert("gone"); });
    EXPECT_EQ(begin_uninstall(library, "gone"), UninstallMark::marked);
    EXPECT_TRUE(end_uninstall(library, "gone", UninstallEnd::removed));
    EXPECT_FALSE(end_uninstall(library, "fresh", UninstallEnd::removed));
    state_of(library).jobs.with([](JobQueue& q) {
        EXPECT_TRUE(q.queue.empty());
        EXPECT_FALSE(q.downloads.count("gone"));
        EXPECT_FALSE(q.launch_after_job.count("gone"));
        EXPECT_TRUE(q.uninstalling.empty());
    });
    enqueue_job(library, job("fresh"));
    EXPECT_TRUE(row("fresh"));
}

TEST_F(QueueFixture, LoopRunsJobsQueuedWhileItWaits) {
    constexpr int jobs = 200;
    std::atomic<int> finished{0};
    std::mutex m;
    std::condition_variable cv;
    QueueServices counting{events.host(),
                           [&](const Job&, std::stop_token) -> Result<void> {
                               std::lock_guard lock(m);
                               ++finished;
                               cv.notify_all();
                               return {};
                           },
                           [](std::string_view) -> Result<void> { return {}; }, clock};
    std::jthread loop([&](std::stop_token stop) { run_job_queue(library, counting, stop); });
    // Jobs arrive at every point of the loop: between its look at the queue and its wait, too.
    for (int i = 0; i < jobs; ++i) {
        enqueue_job(library, job("p" + std::to_string(i)));
        if (i % 7 == 0)
            std::this_thread::yield();
    }
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return finished == jobs; }));
    lock.unlock();
    loop.request_stop();
    loop.join();
    EXPECT_TRUE(state_of(library).jobs.with(
        [](JobQueue& q) { return q.downloads.empty() && q.queue.empty(); }));
}

// Asks that come while jobs.json is being written share the next write instead of each
// writing the whole file, and each is answered only once the file holds its job; a write that
// fails is said once and answers every ask it covered as today (queued, the failure logged).
TEST_F(QueueFixture, ABurstOfAsksSharesWritesAndEachIsOnDiskWhenAnswered) {
    constexpr int asks = 24;
    const fs::path file = dir.path() / "data" / "jobs.json";
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "the file can't be written" : "healthy");
        state_of(library).jobs.with([](JobQueue& q) {
            q.queue.clear();
            q.downloads.clear();
        });
        fs::remove_all(file);
        if (broken)  // a folder with something in it can't be replaced by a file
            fs::create_directories(file / "in-the-way");
        log.take();
        const std::uint64_t writes_before = state_of(library).job_record_writes;

        // The first ask's write waits for the file's lock until every ask is queued.
        std::atomic<int> answered{0};
        std::vector<std::future<std::pair<Enqueued, bool>>> done;
        state_of(library).jobs_file_write.with([&](Stretch&) {
            for (int i = 0; i < asks; ++i)
                done.push_back(std::async(std::launch::async, [&, i] {
                    const std::string slug = "p" + std::to_string(i);
                    Enqueued outcome = enqueue_job(library, job(slug));
                    ++answered;
                    std::vector<JobRecord> records =
                        parse_job_records(fs::is_regular_file(file) ? read_text(file) : "{}")
                            .value_or(std::vector<JobRecord>{});
                    bool on_disk =
                        std::any_of(records.begin(), records.end(),
                                    [&](const JobRecord& r) { return r.row.slug == slug; });
                    return std::pair{outcome, on_disk};
                }));
            while (queued() < asks) std::this_thread::sleep_for(1ms);
            EXPECT_EQ(answered, 0);
        });

        for (int i = 0; i < asks; ++i) {
            auto [outcome, on_disk] = done[i].get();
            EXPECT_EQ(outcome, Enqueued::queued) << i;
            EXPECT_EQ(on_disk, !broken) << i;
        }
        // Every ask was queued before the one write began, so that write covered them all.
        EXPECT_EQ(state_of(library).job_record_writes - writes_before, 1u);
        std::vector<std::string> lines = log.take();
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                              return l.starts_with("WARN library: couldn't save the downloads");
                          }),
            broken ? 1 : 0);
        fs::remove_all(file);
    }
}

// A job queued without waiting for the disk starts only once jobs.json holds it: the loop
// writes the file itself when it gets to the job first.
TEST_F(QueueFixture, AJobStartsOnlyOnceItsRecordIsOnDisk) {
    Queued queued = queue_job_unsaved(library, job("early"));
    ASSERT_EQ(queued.outcome, Enqueued::queued);
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "jobs.json"));
    bool on_disk = false;
    answers["early"] = [&](std::stop_token) -> Result<void> {
        std::vector<JobRecord> records =
            parse_job_records(read_text(dir.path() / "data" / "jobs.json"))
                .value_or(std::vector<JobRecord>{});
        on_disk = records.size() == 1 && records[0].row.slug == "early";
        return {};
    };
    ASSERT_TRUE(run_next_job(library, services));
    EXPECT_TRUE(on_disk);
    // The ask's own wait finds the write done.
    const std::uint64_t writes = state_of(library).job_record_writes;
    await_job_records(library, queued.change);
    EXPECT_EQ(state_of(library).job_record_writes, writes);
}

// The last row goes with jobs.json, and its folder is flushed: after a power cut a finished job
// never comes back as a paused row.
TEST_F(QueueFixture, TheLastRowsEndIsOnDisk) {
    enqueue_job(library, job("done"));
    ASSERT_TRUE(fs::exists(dir.path() / "data" / "jobs.json"));
    test_support::start_sync_journal();
    ASSERT_TRUE(run_next_job(library, services));
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "jobs.json"));
    EXPECT_TRUE(test_support::removals_flushed(test_support::sync_journal(), dir.path() / "data"));
}

// jobs.json that doesn't read, one naming a job kind this version doesn't know among them, is
// set aside with a warning like any broken data file: its rows are not shown, and the next save
// writes beside it rather than over it.
TEST(JobRecordsFile, ABrokenFileIsSetAsideAndSaid) {
    const std::string row =
        R"({"slug":"demo","name":"Demo","phase":"downloading","done":1,"total":2,)"
        R"("bytes_per_sec":0,"error":null,"paused":true})";
    struct Case {
        std::string what;
        std::string content;  // empty: a folder of that name
        std::string why;
    };
    const Case cases[] = {
        {"not JSON", "{\"jobs\": [", "EOF"},
        {"a job kind this version doesn't know",
         R"({"jobs":[{"row":)" + row + R"(,"reason":"defragment"}]})", "defragment"},
        {"a folder", "", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        const fs::path file = dir.path() / "jobs.json";
        if (c.content.empty())
            write_text(file / "inside", "kept");
        else
            write_text(file, c.content);
        LogLines log;
        Library library(dir.path(), sandbox_locations(dir.path() / "root"));
        EXPECT_TRUE(state_of(library).jobs.with([](JobQueue& q) { return q.downloads.empty(); }));
        std::vector<std::string> lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("WARN library: " + file.string())) << lines[0];
        EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("moved aside as jobs.json.broken"), std::string::npos);

        Job job;
        job.slug = "other";
        enqueue_job(library, std::move(job));
        EXPECT_EQ(parse_job_records(read_text(file)).value_or(std::vector<JobRecord>{}).size(), 1u);
        if (c.content.empty())
            EXPECT_EQ(read_text(dir.path() / "jobs.json.broken" / "inside"), "kept");
        else
            EXPECT_EQ(read_text(dir.path() / "jobs.json.broken"), c.content);
    }
}

// jobs.json keeps its form: each row with its job's kind as the flat keys "reason" and
// "verified", written as the launchers before wrote it; a row written without "verified" (or
// "records") reads as a job of that kind whose verify hasn't run.
TEST(JobRecordsFile, KeepsItsForm) {
    const std::string paused =
        R"({"slug":"demo","name":"Demo","phase":"downloading","done":1,"total":2,)"
        R"("bytes_per_sec":0,"error":null,"paused":true})";
    const std::string failed =
        R"({"slug":"kelp","name":"Kelp","phase":"installing","done":0,"total":9,)"
        R"("bytes_per_sec":0,"error":"Disk full","paused":false})";
    DownloadEntry paused_row{"demo", "Demo", JobPhase::downloading, 1, 2, 0, std::nullopt, true};
    DownloadEntry failed_row{"kelp", "Kelp", JobPhase::installing, 0, 9, 0, "Disk full", false};
    auto record = [](DownloadEntry row, JobReason reason, bool verified,
                     std::optional<std::string> records) {
        JobRecord r;
        r.row = std::move(row);
        r.kind = {reason, verified};
        r.records = std::move(records);
        return r;
    };
    struct Case {
        std::string what;
        std::string text;
        std::vector<JobRecord> read;
        std::string written;  // empty: the text as it was
    };
    const Case cases[] = {
        {"a repair whose verify ran, and a failed format change",
         R"({"jobs":[{"row":)" + paused +
             R"(,"reason":"verify","verified":true,"records":"7:19"},)" + R"({"row":)" + failed +
             R"(,"reason":"format change","verified":false}]})",
         {record(paused_row, JobReason::verify, true, "7:19"),
          record(failed_row, JobReason::format_change, false, std::nullopt)},
         ""},
        {"a row written without the later keys",
         R"({"jobs":[{"row":)" + paused + R"(,"reason":"shortcut change"}]})",
         {record(paused_row, JobReason::shortcut_change, false, std::nullopt)},
         R"({"jobs":[{"row":)" + paused + R"(,"reason":"shortcut change","verified":false}]})"},
        {"an update before launch",
         R"({"jobs":[{"row":)" + paused + R"(,"reason":"update before launch","verified":false}]})",
         {record(paused_row, JobReason::update_before_launch, false, std::nullopt)},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = parse_job_records(c.text);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, c.read);
        EXPECT_EQ(job_records_text(*read).value_or(""), c.written.empty() ? c.text : c.written);
    }
}

// Down to an older launcher, which keeps no jobs.json, and up again: the rows of jobs it
// finished or took away meanwhile are not shown again, and a download it stopped is shown
// paused, so that Resume or Cancel can end it.
TEST(JobRecordsFile, RowsAnotherLauncherEndedGoAndItsStoppedDownloadsAreShown) {
    test_support::TempDir dir;
    const fs::path products = dir.path() / "products";
    for (const char* slug : {"kept", "finished", "removed", "new"}) {
        if (std::string_view(slug) != "new")
            write_text(products / slug / "manifest.json", "{}");
    }
    {
        Library library(dir.path(), sandbox_locations(dir.path() / "root"));
        for (const char* slug : {"kept", "finished", "removed", "new"}) {
            Job job;
            job.slug = slug;
            enqueue_job(library, std::move(job));
        }
    }
    // The older launcher: one job finished (its records written anew), one product
    // uninstalled, the first install done, and a download of its own stopped.
    write_text(products / "finished" / "manifest.json.tmp", "{ }");
    fs::rename(products / "finished" / "manifest.json.tmp",
               products / "finished" / "manifest.json");
    fs::remove_all(products / "removed");
    write_text(products / "new" / "manifest.json", "{}");
    write_text(products / "older" / "cache" / "chunk", "bytes");

    LogLines log;
    Library library(dir.path(), sandbox_locations(dir.path() / "root"));
    std::map<std::string, bool> rows;  // slug -> paused
    state_of(library).jobs.with([&](JobQueue& q) {
        for (const auto& [slug, row] : q.downloads) rows[slug] = row.paused;
    });
    EXPECT_EQ(rows, (std::map<std::string, bool>{{"kept", true}, {"older", true}}));
    const std::vector<std::string> lines = log.take();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("the product changed since") != std::string::npos;
                            }),
              3);
}

TEST_F(QueueFixture, ReporterWritesTheRunningRow) {
    enqueue_job(library, job("r"));
    answers["r"] = [&](std::stop_token) -> Result<void> {
        auto progress = make_job_progress(library, events, "r", clock);
        progress->phase(JobPhase::downloading, 1000);
        clock.advance(250ms);
        progress->progress(500);
        EXPECT_EQ(row("r")->done, 500u);
        EXPECT_EQ(row("r")->bytes_per_sec, 2000u);
        EXPECT_EQ(active_job_names(library), std::vector<std::string>{"r"});
        return {};
    };
    ASSERT_TRUE(run_next_job(library, services));
    EXPECT_EQ(events.names(),
              (std::vector<std::string>{"job", "library", "library", "library", "job"}));
}

}  // namespace
}  // namespace lt::library
