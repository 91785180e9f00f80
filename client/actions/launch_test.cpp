/*
 * Tests launch_product against the development server, with a signed-in sample account and a
 * library in a temporary directory. SetUp records the sample application's stable build as
 * installed, with a shell script as its launch program that appends a line to a file on each
 * start, and records a plug-in as well. Tests count the starts, the install requests the server
 * saw, host events and log lines. They set channels through the product's prefs and inspect the
 * queue through with_queue.
 */
#include "client/actions/launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "client/actions/account.h"
#include "client/api/session.h"
#include "client/library/queue.h"
#include "client/library/test_support.h"
#include "core/fs.h"
#include "core/uuid.h"
#include "tests/support/loopback_server.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/sample_server.h"
#include "tools/devserver/devserver.h"

namespace lt::actions {
namespace {

using namespace std::chrono_literals;
using library::JobQueue;
using model::LaunchOutcome;
namespace fs = std::filesystem;

// Tidewell's stable and beta builds in the sample data.
const Uuid stable_build = *read_uuid_text("01890a5d-ac96-774b-bcce-b302099a8057");
const Uuid beta_build = *read_uuid_text("01890a5d-ac96-774b-bcce-b302099a8058");

// The development server with the sample products, a signed-in account, and Tidewell's stable
// build recorded as installed, its launch program a script that notes each start.
class LaunchCommand : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_support::start_sample_server(server_));
        client_ =
            std::make_unique<api::ApiClient>(api::build_api_client(server_->url(), server_->url()));
        library_ = std::make_unique<library::Library>(
            dir_.path() / "data", library::testing::sandbox_locations(dir_.path() / "root"));

        // The sign-in uses its own notifier and pending attempt, which are dropped at the end of
        // SetUp; only the credentials written to store_ remain for the launches.
        Notify wake;
        api::BrowserSignIn pending;
        AccountServices account{{*client_, store_, wake}, pending, [] {}, 2s};
        ASSERT_TRUE(login(account, "ada@example.com", "tidepool").has_value());

        fs::path program = dir_.path() / "root" / "Applications" / "Tidewell" / "tidewell.sh";
        // Each run appends one "started" line to starts_file, and starts() counts those lines.
        test_support::write_program(
            program, "#!/bin/sh\necho started >> '" + starts_file().string() + "'\n");
        model::InstalledProduct record = library::testing::installed_record("tidewell", "Tidewell");
        record.build_id = stable_build;
        // The relative path names the script written under the root directory above.
        record.launch_path = "Applications/Tidewell/tidewell.sh";
        ASSERT_TRUE(library_->installed().put("tidewell", record));
        model::InstalledProduct plugin =
            library::testing::installed_record("brinefold", "Brinefold");
        plugin.kind = model::Kind::plugin;
        ASSERT_TRUE(library_->installed().put("brinefold", plugin));
        // Drops what SetUp logged, so each test sees only its own lines.
        log_.take();
    }
    void TearDown() override {
        if (server_)  // SetUp may have failed before it existed
            server_->stop();
    }

    LaunchServices context(const api::ApiClient& client) {
        // 8s matches launch_check_timeout; the unanswered-check test builds its own services with
        // 300ms.
        return LaunchServices{{host_, *library_, client, store_}, 8s};
    }

    // Counts requests whose path ends in /install, the release check a launch makes unless it is
    // skipped or refused first.
    std::size_t install_requests() const {
        auto all = server_->state().requests();
        return std::count_if(all.begin(), all.end(),
                             [](const std::string& r) { return r.ends_with("/install"); });
    }
    fs::path starts_file() const { return dir_.path() / "starts"; }
    // How often the script ran; a start is waited for when one is expected.
    std::size_t starts(std::size_t expected) const {
        // Polls up to 1000 times at 5ms intervals, about five seconds, until at least `expected`
        // lines exist, then counts once more. With 0 expected, it reads at once.
        for (int i = 0; i < 1000; ++i) {
            std::string text = library::testing::read_text(starts_file());
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= expected)
                break;
            std::this_thread::sleep_for(5ms);
        }
        std::string text = library::testing::read_text(starts_file());
        return std::count(text.begin(), text.end(), '\n');
    }
    void set_channel(model::Channel channel) {
        model::Prefs prefs;
        prefs.channel = channel;
        ASSERT_TRUE(library_->prefs().put("tidewell", prefs));
    }
    // True while the sample product is in the queue's launch_after_job set.
    bool marked_to_launch() const {
        return library::testing::with_queue(
            *library_, [](const JobQueue& q) { return q.launch_after_job.count("tidewell") > 0; });
    }

    library::testing::TempDir dir_;
    std::unique_ptr<devserver::DevServer> server_;
    std::unique_ptr<api::ApiClient> client_;
    test_support::MemoryCredentialStore store_;
    std::unique_ptr<library::Library> library_;
    library::testing::RecordingHost host_;
    library::testing::LogLines log_;
};

TEST_F(LaunchCommand, PlugInsAndMissingProductsAreRefusedWithoutAsking) {
    struct Case {
        const char* slug;
        bool skip_update;
        Error error;
    };
    // Plug-ins are refused even with skip_update, and a missing product is refused too, all before
    // any install request.
    const Case cases[] = {
        {"brinefold", false, {"not_launchable", "plug-ins open inside your DAW"}},
        {"brinefold", true, {"not_launchable", "plug-ins open inside your DAW"}},
        {"shoalmere", false, {"not_installed", "not installed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slug << " skip " << c.skip_update);
        auto ctx = context(*client_);
        auto outcome = launch_product(ctx, c.slug, c.skip_update);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        // Each failure is logged once, as a warning under the ui target, with its code and
        // message.
        EXPECT_EQ(log_.take(), std::vector<std::string>{"WARN ui: " + std::string(c.slug) +
                                                        ": launch failed: " + c.error.code + ": " +
                                                        c.error.message});
    }
    EXPECT_EQ(install_requests(), 0u);
    EXPECT_EQ(host_.take(), std::vector<std::string>{});
}

TEST_F(LaunchCommand, TheSameBuildStartsAtOnceAndTheLauncherQuits) {
    auto ctx = context(*client_);
    auto outcome = launch_product(ctx, "tidewell", false);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, LaunchOutcome::started);
    EXPECT_EQ(starts(1), 1u);
    // One install request was made, and the server's build equals the installed one.
    EXPECT_EQ(install_requests(), 1u);
    EXPECT_EQ(host_.take(), std::vector<std::string>{});
    EXPECT_EQ(log_.take(),
              (std::vector<std::string>{"INFO library: tidewell: started Tidewell 1.0.0",
                                        "INFO library: quitting after launching Tidewell"}));

    // Only the build counts: another version text with the same build starts as well.
    model::InstalledProduct record = *library_->installed().get("tidewell");
    // Only the version text changes here, and the build stays the same.
    record.version = "1.0.0-local";
    ASSERT_TRUE(library_->installed().put("tidewell", record));
    outcome = launch_product(ctx, "tidewell", false);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, LaunchOutcome::started);
    EXPECT_EQ(starts(2), 2u);
}

TEST_F(LaunchCommand, ANewerBuildOnTheChosenChannelQueuesAnUpdateCarryingItsAnswer) {
    // On beta the server answers another build, version 1.1.0, so an update is queued instead of a
    // start.
    set_channel(model::Channel::beta);
    auto ctx = context(*client_);
    auto outcome = launch_product(ctx, "tidewell", false);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, LaunchOutcome::updating);

    auto queued =
        library::testing::with_queue(*library_, [](const JobQueue& q) { return q.queue; });
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].slug, "tidewell");
    EXPECT_EQ(queued[0].kind.reason, library::JobReason::update_before_launch);
    ASSERT_TRUE(queued[0].install.has_value());
    EXPECT_EQ(queued[0].install->build_id, beta_build);
    EXPECT_EQ(queued[0].install->version, "1.1.0");
    EXPECT_TRUE(marked_to_launch());
    // A single library event tells the host about the queued job.
    EXPECT_EQ(host_.names(), std::vector<std::string>{"library"});
    EXPECT_EQ(log_.take(),
              std::vector<std::string>{
                  "INFO library: tidewell: launch found 1.1.0 on beta; updating first"});
    EXPECT_EQ(starts(0), 0u);

    // A second launch meanwhile waits for the same job: no request, no event, no second job.
    outcome = launch_product(ctx, "tidewell", false);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, LaunchOutcome::updating);
    EXPECT_EQ(install_requests(), 1u);
    EXPECT_EQ(host_.take(), std::vector<std::string>{});
    EXPECT_EQ(
        library::testing::with_queue(*library_, [](const JobQueue& q) { return q.queue.size(); }),
        1u);
    EXPECT_EQ(log_.take(), std::vector<std::string>{
                               "INFO library: tidewell: launch waits for the job in progress"});
}

TEST_F(LaunchCommand, APendingJobAnswersUpdatingUnlessTheUpdateIsSkipped) {
    library::Job job;
    job.slug = "tidewell";
    // A job queued for the product before any launch.
    library::enqueue_job(*library_, job);

    auto ctx = context(*client_);
    auto outcome = launch_product(ctx, "tidewell", false);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, LaunchOutcome::updating);
    // The pending job is marked to launch when it ends; nothing is emitted or started yet.
    EXPECT_TRUE(marked_to_launch());
    EXPECT_EQ(host_.take(), std::vector<std::string>{});
    EXPECT_EQ(starts(0), 0u);

    // skipUpdate starts now, without asking, and the queued row keeps the launcher open.
    outcome = launch_product(ctx, "tidewell", true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, LaunchOutcome::started);
    EXPECT_EQ(starts(1), 1u);
    // Neither launch asked the server: the pending job answered the first and skip_update the
    // second.
    EXPECT_EQ(install_requests(), 0u);
    EXPECT_EQ(host_.take(), std::vector<std::string>{});
}

TEST_F(LaunchCommand, AnUnansweredCheckStartsTheInstalledCopy) {
    // Answers the newer build, but only after the launch has stopped waiting. What the handler
    // uses is declared before the server, so it outlives the server's threads.
    std::promise<void> finish;
    // The handler waits up to 5s on this future, far past the 300ms limit below, so the launch
    // stops waiting first. finish is set at the end so the handler can return.
    std::shared_future<void> finished = finish.get_future().share();
    std::string beta_answer =
        read_file(fs::path(LT_SAMPLE_DATA_DIR) / "installs" / "tidewell" / "beta.json").value();
    test_support::LocalServer slow;
    slow.http().Get("/v1/products/tidewell/install",
                    [&](const httplib::Request&, httplib::Response& res) {
                        finished.wait_for(5s);
                        res.set_content(beta_answer, "application/json");
                    });
    slow.start();
    api::ApiClient slow_client = api::build_api_client(slow.url(), slow.url());
    set_channel(model::Channel::beta);

    struct Case {
        const char* what;
        const api::ApiClient* client;
        std::function<void()> arrange;
        const char* reason;
    };
    const Case cases[] = {
        {"a server slower than the limit", &slow_client, [] {}, "network: "},
        {"signed out", client_.get(),
         [&] { ASSERT_TRUE(api::delete_credentials(store_).has_value()); },
         "unauthorized: you're signed out"},
    };
    std::size_t expected_starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // The short limit makes the slow server's answer arrive too late.
        LaunchServices ctx{{host_, *library_, *c.client, store_}, 300ms};
        auto outcome = launch_product(ctx, "tidewell", false);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(*outcome, LaunchOutcome::started);
        // starts() counts the total, so each case expects one more than the last.
        EXPECT_EQ(starts(++expected_starts), expected_starts);
        // A fallback start leaves nothing marked to launch.
        EXPECT_FALSE(marked_to_launch());
        auto lines = log_.take();
        ASSERT_FALSE(lines.empty());
        // Only the start of the line is fixed, because the network reason goes on with details.
        EXPECT_EQ(lines[0].rfind("INFO library: tidewell: couldn't check for updates before "
                                 "launch, starting the installed copy: " +
                                     std::string(c.reason),
                                 0),
                  0u)
            << lines[0];
    }
    // Neither case queued a job.
    EXPECT_EQ(
        library::testing::with_queue(*library_, [](const JobQueue& q) { return q.queue.size(); }),
        0u);
    // Releases the waiting handler so the slow server can finish its answer and stop.
    finish.set_value();
}

}  // namespace
}  // namespace lt::actions
