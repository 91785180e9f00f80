/*
 * Tests the update pass and its loop against a local HTTP server that answers "/v1/products" with
 * a body and status the test sets under `mutex`. The fixture opens a real library in a temporary
 * folder with sandbox locations, a memory credential store, a recording host and a manual clock. A
 * test stores a session, installs records, sets preferences and what the process list reports,
 * then runs a pass and checks the queue, the catalogue, the events and the log. `before_answer`
 * lets a test hold the server mid-request to change state while a pass waits. The
 * `NeedsPermission` table calls the permission rule directly.
 */
#include "client/library/update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "client/api/session.h"
#include "client/library/library_internal.h"
#include "client/library/queue.h"
#include "client/library/test_support.h"
#include "tests/support/loopback_server.h"
#include "tests/support/memory_credentials.h"

namespace lt::library {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using model::InstallTarget;
using model::Kind;
using Targets = std::vector<InstallTarget>;
using Lines = std::vector<std::string>;

// Build ids differ only in their last byte: `build(1)` and `build(2)` are distinct builds, while
// equal numbers mean the installed build already is the head.
Uuid build(std::uint8_t n) {
    Uuid id;
    id.bytes[15] = n;
    return id;
}

// Each product lists one stable channel at version 2.0.0. Installed records start at 1.0.0, so the
// head counts as newer unless a test changes the installed version.
model::Product product(std::string slug, Kind kind, std::uint8_t head) {
    model::Product p;
    p.slug = slug;
    p.name = slug;
    p.kind = kind;
    p.owned = true;
    model::ChannelBuild stable;
    stable.channel = model::Channel::stable;
    stable.build_id = build(head);
    stable.version = "2.0.0";
    p.channels.push_back(stable);
    return p;
}

// Polls for a state another thread reaches; a generous bound turns a hang into a failure.
template <class F>
bool eventually(F done) {
    // The bound is 20000 sleeps of 1 ms, about 20 s; the last call of `done` decides the result.
    for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
}

// A release server on 127.0.0.1 whose product list the test sets, and the update check over a
// real library with recorded events, log, detection runs and busy answers.
struct UpdateCheckTest : ::testing::Test {
    UpdateCheckTest() {
        // The request is counted and the hook copied under the lock, but the hook runs without it.
        // A test can then block the answer while still changing `status` and `body`, which are
        // read once the lock is taken again.
        server.http().Get("/v1/products", [this](const httplib::Request&, httplib::Response& res) {
            std::function<void()> hold;
            {
                std::lock_guard lock(mutex);
                ++requests;
                hold = before_answer;
            }
            if (hold)
                hold();
            std::lock_guard lock(mutex);
            res.status = status;
            res.set_content(body, "application/json");
        });
        server.start();
        client =
            std::make_unique<api::ApiClient>(api::build_api_client(server.url(), server.url()));
        // The default library has an install root inside the temporary folder; the permission test
        // reopens it without one.
        open_library(sandbox_locations(dir.path() / "root"));
    }

    void open_library(engine::InstallLocations locations) {
        library = std::make_unique<Library>(dir.path() / "data", std::move(locations));
        // Detection runs only count into `detections`, and the loop waits on the manual clock.
        services = std::make_unique<UpdateCheckServices>(UpdateCheckServices{
            {events.host(), *library, *client, credentials, [this] { ++detections; }}, clock});
        // Reaper while `daw_runs`; the open program's path only when paths are asked for.
        library->process_list = [this](platform::ProcessDetail detail) {
            platform::ProcessList list;
            // Only queries for names are counted, so the test can check how many times a pass asks
            // whether a DAW runs.
            if (detail == platform::ProcessDetail::names)
                ++daw_asked;
            if (daw_runs)
                list.push_back(platform::ProcessEntry{{"reaper.exe"}, std::nullopt});
            // The open program's path is reported only when paths are asked for, matching the
            // launch path that `install` gives an app.
            if (open_program)
                list.push_back(platform::ProcessEntry{
                    {"open-app"},
                    detail == platform::ProcessDetail::paths ? open_program : std::nullopt});
            return list;
        };
    }

    // A stored session makes the pass send its request; the email is the one that appears in the
    // sign-out log line.
    void sign_in() {
        ASSERT_TRUE(api::store_credentials(
            credentials, model::Credentials{"token-1", {"u1", "ada@example.com", {}, "user"}}));
    }
    void serve(const std::vector<model::Product>& products) {
        std::string text;
        // The body is written with the same serializer the pass uses for "products", so the client
        // reads back what the test meant.
        ASSERT_TRUE(model::serialize_product_list(text, products));
        std::lock_guard lock(mutex);
        body = std::move(text);
        status = 200;
    }
    int request_count() {
        std::lock_guard lock(mutex);
        return requests;
    }
    void install(const std::string& slug, Kind kind, std::uint8_t installed_build,
                 Targets targets = {}) {
        // Records come from `installed_record`, so their version is 1.0.0.
        model::InstalledProduct record = installed_record(slug, slug);
        record.kind = kind;
        record.build_id = build(installed_build);
        record.targets = std::move(targets);
        // The launch path lies under "Applications/<slug>/<slug>", which is the path the
        // auto-update test gives `open_program` to mark that app as open.
        if (kind == Kind::app)
            record.launch_path = "Applications/" + slug + "/" + slug;
        ASSERT_TRUE(library->installed().put(slug, std::move(record)));
    }
    // The single setting is the auto-update switch that the pass reads on each run.
    void auto_update(bool on) { ASSERT_TRUE(library->settings().save(model::Settings{on})); }
    Lines queued() {
        // The queue is read under its lock; each job reads as "slug reason", for example
        // "closed-app auto-update".
        return state_of(*library).jobs.with([](const JobQueue& q) {
            Lines out;
            for (const Job& job : q.queue)
                out.push_back(job.slug + " " + std::string(reason_text(job.kind.reason)));
            return out;
        });
    }
    std::vector<std::string> catalogue_slugs() {
        return state_of(*library).catalog.with([](const std::vector<model::Product>& products) {
            std::vector<std::string> out;
            for (const auto& p : products) out.push_back(p.slug);
            return out;
        });
    }
    // The log lines of the library's own target, without the catalogue summary.
    Lines decisions() {
        // Only "waits" lines are kept; "leaves it" lines and the catalogue summary are dropped.
        Lines out;
        for (std::string& line : log.take())
            if (line.find("auto-update waits") != std::string::npos)
                out.push_back(std::move(line));
        return out;
    }

    // Members are destroyed in reverse order, so the temporary folder outlives the library, and
    // `services` goes before the library it refers to.
    TempDir dir;
    std::mutex mutex;
    int requests = 0;
    int status = 200;
    std::string body = "[]";
    std::function<void()> before_answer;
    // Declared after what its handler touches, so it stops first.
    test_support::LocalServer server;
    std::unique_ptr<api::ApiClient> client;
    test_support::MemoryCredentialStore credentials;
    RecordingHost events;
    LogLines log;
    ManualClock clock;
    std::atomic<int> detections = 0;
    std::atomic<int> daw_asked = 0;
    bool daw_runs = false;
    std::optional<fs::path> open_program;
    std::unique_ptr<Library> library;
    std::unique_ptr<UpdateCheckServices> services;
};

TEST_F(UpdateCheckTest, WithoutAStoredSessionNoRequestIsSent) {
    // The first pass has no stored session; the second fails the read. Both end before any
    // request.
    EXPECT_EQ(run_update_pass(*services), PassEnd::no_session);
    credentials.fail_with(test_support::MemoryCredentialStore::Op::read, "locked");
    EXPECT_EQ(run_update_pass(*services), PassEnd::no_session);
    EXPECT_EQ(request_count(), 0);
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(detections, 0);
}

TEST_F(UpdateCheckTest, WithAutoUpdateOffAPassStillRefreshesEverything) {
    sign_in();
    install("tandrel", Kind::plugin, 1);
    serve({product("tandrel", Kind::plugin, 2), product("kelp", Kind::app, 3)});

    // Auto-update is off, but the catalogue, both events and the detection run still happen.
    EXPECT_EQ(run_update_pass(*services), PassEnd::done);
    EXPECT_EQ(catalogue_slugs(), (Lines{"tandrel", "kelp"}));
    EXPECT_EQ(events.names(), (Lines{"products", "library"}));
    EXPECT_EQ(detections, 1);
    EXPECT_TRUE(queued().empty());
    // The single line is the catalogue summary: 2 products, both owned, 1 of them installed.
    Lines lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("INFO library: update check: 2 products, 2 owned, 1 installed"))
        << lines[0];
}

TEST_F(UpdateCheckTest, AFailedFetchKeepsTheCatalogueAndARejectedSessionSignsOut) {
    sign_in();
    serve({product("tandrel", Kind::plugin, 2)});
    // The first pass fills the catalogue that the failing passes must keep.
    ASSERT_EQ(run_update_pass(*services), PassEnd::done);
    events.take();
    log.take();

    {
        std::lock_guard lock(mutex);
        status = 503;
        body = R"({"code":"maintenance","message":"back soon"})";
    }
    // A 503 with a code and message fails the pass with one log line and no events.
    EXPECT_EQ(run_update_pass(*services), PassEnd::failed);
    EXPECT_EQ(log.take(),
              (Lines{"INFO library: update check: couldn't get the product list: maintenance: "
                     "back soon"}));
    EXPECT_TRUE(events.take().empty());

    {
        std::lock_guard lock(mutex);
        status = 401;
        body = "";
    }
    // A 401 signs out: two warnings, one "signed-out" event, and the catalogue still holds
    // "tandrel".
    EXPECT_EQ(run_update_pass(*services), PassEnd::failed);
    EXPECT_EQ(log.take(),
              (Lines{"WARN api: the release server rejected the session for ada@example.com; "
                     "signed out",
                     "WARN ui: session ended (the server rejected it); back to sign-in"}));
    EXPECT_EQ(events.take(), (Lines{R"(signed-out "Your session ended. Sign in again.")"}));
    EXPECT_EQ(catalogue_slugs(), (Lines{"tandrel"}));
    // The stored session is gone, so the next pass asks nothing.
    EXPECT_EQ(run_update_pass(*services), PassEnd::no_session);
}

TEST_F(UpdateCheckTest, AServerThatNeverAnswersCannotHoldTheLoopForEver) {
    test_support::SilentListener silent;
    api::ApiClient quiet = api::build_api_client(silent.url(), silent.url());
    // These services have no detection callback and use the default clock.
    UpdateCheckServices s{{events.host(), *library, quiet, credentials}};
    // With a 300 ms limit on a listener that never answers, the pass fails with a network error
    // instead of blocking.
    s.catalogue_time_limit = 300ms;
    sign_in();
    EXPECT_EQ(run_update_pass(s), PassEnd::failed);
    Lines lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("INFO library: update check: couldn't get the product list: "
                             "network: "))
        << lines[0];
}

// Expected per product: "current" already has its head build and "unowned" isn't owned. "on-beta"
// follows beta, which the product doesn't list. "open-app" is open, while "plug-a" and "plug-b"
// wait for Reaper. "not-installed" has no record. Only "closed-app" gets queued.
TEST_F(UpdateCheckTest, AutoUpdateQueuesOnlyWhatMayUpdateAndLogsWhyTheOthersWait) {
    sign_in();
    auto_update(true);
    install("current", Kind::plugin, 5);
    install("unowned", Kind::plugin, 1);
    install("on-beta", Kind::plugin, 1);
    ASSERT_TRUE(library->prefs().put("on-beta", model::Prefs{model::Channel::beta, {}, {}}));
    install("open-app", Kind::app, 1);
    install("closed-app", Kind::app, 1);
    install("plug-a", Kind::plugin, 1);
    install("plug-b", Kind::plugin, 1);
    model::Product unowned = product("unowned", Kind::plugin, 2);
    unowned.owned = false;
    serve({product("current", Kind::plugin, 5), unowned, product("on-beta", Kind::plugin, 2),
           product("open-app", Kind::app, 2), product("closed-app", Kind::app, 2),
           product("plug-a", Kind::plugin, 2), product("plug-b", Kind::plugin, 2),
           product("not-installed", Kind::app, 2)});
    // This is the launch path of "open-app" under the sandbox root, so the running program is
    // recognised as that app.
    open_program = dir.path() / "root" / "Applications" / "open-app" / "open-app";
    daw_runs = true;
    // A paused update does not keep the product from being queued again.
    state_of(*library).jobs.with([](JobQueue& q) {
        model::DownloadEntry row;
        row.slug = "closed-app";
        row.paused = true;
        q.downloads["closed-app"] = row;
    });
    log.take();

    ASSERT_EQ(run_update_pass(*services), PassEnd::done);
    // After the pass, the paused row of "closed-app" no longer counts against queueing it, and the
    // pass clears its paused flag.
    EXPECT_EQ(queued(), (Lines{"closed-app auto-update"}));
    EXPECT_FALSE(
        state_of(*library).jobs.with([](JobQueue& q) { return q.downloads["closed-app"].paused; }));
    EXPECT_EQ(decisions(), (Lines{"INFO library: open-app: auto-update waits: it's open",
                                  "INFO library: plug-a: auto-update waits: Reaper is running",
                                  "INFO library: plug-b: auto-update waits: Reaper is running"}));
    // Two plug-ins wait on Reaper, but the process names are asked for once, since the pass shares
    // one answer.
    EXPECT_EQ(daw_asked, 1);  // one answer per pass
    EXPECT_EQ(events.names(), (Lines{"products", "library"}));

    // Once nothing runs, the next pass queues the rest; what is queued stays queued once.
    daw_runs = false;
    open_program.reset();
    // On the second pass "closed-app" is already queued and is not added again; the three that
    // waited join it.
    ASSERT_EQ(run_update_pass(*services), PassEnd::done);
    EXPECT_EQ(queued(), (Lines{"closed-app auto-update", "open-app auto-update",
                               "plug-a auto-update", "plug-b auto-update"}));
    EXPECT_TRUE(decisions().empty());
}

// "rolled" is installed at stable 2.1.0 with a 2.0.0 head, so it is left. "odd" has version
// "nightly", which can't be compared, so it is queued. "switched" is installed from beta while the
// preference is stable, so it is queued even though 2.0.0 comes before 2.1.0-beta.2.
TEST_F(UpdateCheckTest, AChannelRolledBackIsLeftAloneButOneTheUserChoseIsFollowed) {
    sign_in();
    auto_update(true);
    install("rolled", Kind::plugin, 1);
    install("odd", Kind::plugin, 1);
    // The user went back from beta to stable: its head is theirs to have, older or not.
    install("switched", Kind::plugin, 1);
    ASSERT_TRUE(library->installed().put("switched", [&] {
        auto record = *library->installed().get("switched");
        record.channel = model::Channel::beta;
        record.version = "2.1.0-beta.2";
        return record;
    }()));
    ASSERT_TRUE(library->installed().put("rolled", [&] {
        auto record = *library->installed().get("rolled");
        record.version = "2.1.0";
        return record;
    }()));
    ASSERT_TRUE(library->installed().put("odd", [&] {
        auto record = *library->installed().get("odd");
        record.version = "nightly";  // no order to compare by: updated as before
        return record;
    }()));
    serve({product("rolled", Kind::plugin, 2), product("odd", Kind::plugin, 2),
           product("switched", Kind::plugin, 2)});
    log.take();

    ASSERT_EQ(run_update_pass(*services), PassEnd::done);
    EXPECT_EQ(queued(), (Lines{"odd auto-update", "switched auto-update"}));
    Lines why;
    for (std::string& line : log.take())
        if (line.find("auto-update") != std::string::npos)
            why.push_back(std::move(line));
    EXPECT_EQ(why, (Lines{"INFO library: rolled: auto-update leaves it: the stable build 2.0.0 is "
                          "older than 2.1.0"}));
}

TEST_F(UpdateCheckTest, WithoutAnInstallRootOnlyPerUserUpdatesRunUnattended) {
    // Without an install root the permission rule decides what runs unattended.
    open_library(engine::make_install_locations(std::nullopt, platform::SystemFolders{}));
    sign_in();
    auto_update(true);
    model::WindowsInstall per_user;
    per_user.app_dir = model::WindowsAppDir{model::AppDirBase::local_app_data_programs, "Kelp"};
    per_user.shell_context = model::ShellContext::current;
    model::Product app = product("kelp", Kind::plugin, 2);
    app.windows = per_user;
    model::Product plugin = product("tandrel", Kind::plugin, 2);
    plugin.windows = per_user;
    // Both products have a per-user layout. "kelp" targets only applications and is queued, while
    // "tandrel" also targets vst3 and waits.
    install("kelp", Kind::plugin, 1, {InstallTarget::applications});
    install("tandrel", Kind::plugin, 1, {InstallTarget::applications, InstallTarget::vst3});
    serve({app, plugin});
    log.take();

    ASSERT_EQ(run_update_pass(*services), PassEnd::done);
    EXPECT_EQ(queued(), (Lines{"kelp auto-update"}));
    EXPECT_EQ(decisions(),
              (Lines{"INFO library: tandrel: auto-update waits: it would ask for permission; "
                     "it's in Updates"}));
}

TEST(NeedsPermission, OnlyAPerUserLayoutAndTargetsPass) {
    using model::AppDirBase;
    using model::RegistryHive;
    using model::ShellContext;
    auto layout = [](std::optional<AppDirBase> base, ShellContext context, bool shortcut,
                     std::optional<RegistryHive> hive) {
        model::WindowsInstall w;
        if (base)
            w.app_dir = model::WindowsAppDir{*base, "Kelp"};
        w.shell_context = context;
        if (shortcut)
            w.shortcuts.push_back(model::WindowsShortcut{"Kelp", "kelp.exe", {}, {}, true});
        if (hive)
            w.uninstall_entry = model::WindowsUninstallEntry{*hive, "Kelp", "Kelp", "Guild"};
        return w;
    };
    // The base layout that passes: a per-user app folder, shortcuts for the current user and an
    // uninstall entry in HKCU.
    const auto per_user = layout(AppDirBase::local_app_data_programs, ShellContext::current, true,
                                 RegistryHive::hkcu);
    const Targets apps{InstallTarget::applications};
    const Targets apps_vst3{InstallTarget::applications, InstallTarget::vst3};
    struct Case {
        const char* what;
        std::optional<model::WindowsInstall> head_layout, product_layout;
        Targets installed, head;
        bool needs;
    };
    const Case cases[] = {
        {"per-user everything", per_user, {}, apps, {}, false},
        {"per-user with a plug-in folder", per_user, {}, apps_vst3, {}, true},
        {"no layout, applications only", {}, {}, apps, {}, false},
        {"no layout, a plug-in folder", {}, {}, apps_vst3, {}, true},
        {"no layout, no targets", {}, {}, {}, {}, false},
        {"no app folder, some target",
         layout({}, ShellContext::current, false, {}),
         {},
         apps,
         {},
         true},
        {"no app folder, no targets",
         layout({}, ShellContext::current, false, {}),
         {},
         {},
         {},
         false},
        {"Program Files",
         layout(AppDirBase::program_files, ShellContext::current, false, {}),
         {},
         apps,
         {},
         true},
        {"shortcuts for all users",
         layout(AppDirBase::local_app_data_programs, ShellContext::all, true, {}),
         {},
         apps,
         {},
         true},
        {"no shortcuts, context all",
         layout(AppDirBase::local_app_data_programs, ShellContext::all, false, {}),
         {},
         apps,
         {},
         false},
        {"machine-wide uninstall entry",
         layout(AppDirBase::local_app_data_programs, ShellContext::current, false,
                RegistryHive::hklm),
         {},
         apps,
         {},
         true},
        {"the product's layout stands in for the head's", {}, per_user, apps, {}, false},
        {"the head's layout wins over the product's",
         layout(AppDirBase::program_files, ShellContext::current, false, {}),
         per_user,
         apps,
         {},
         true},
        {"no installed targets: the head's count", per_user, {}, {}, apps_vst3, true},
        {"installed targets win over the head's", per_user, {}, apps, apps_vst3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the product's stable head and replaces only the layouts and
        // targets; the installed record has nothing but targets.
        model::Product p = product("kelp", Kind::app, 2);
        p.windows = c.product_layout;
        model::ChannelBuild head = p.channels.front();
        head.windows = c.head_layout;
        head.targets = c.head;
        model::InstalledProduct installed;
        installed.targets = c.installed;
        EXPECT_EQ(needs_permission(p, head, installed), c.needs);
    }
}

TEST_F(UpdateCheckTest, APassThatStartedBeforeASignOutKeepsNothingOfItsAnswer) {
    sign_in();
    auto_update(true);
    install("tandrel", Kind::plugin, 1);
    serve({product("tandrel", Kind::plugin, 2)});
    // `arrived` tells the test the server holds the request, and `released` lets the handler
    // answer.
    std::promise<void> arrived, release;
    std::shared_future<void> released = release.get_future().share();
    before_answer = [&arrived, released] {
        arrived.set_value();
        released.wait();
    };
    // The pass runs on its own thread, so this thread can act while the request waits.
    auto pass = std::async(std::launch::async, [this] { return run_update_pass(*services); });
    arrived.get_future().wait();
    // Dropped while the request is in flight, as a sign-out would be, so the answer comes back to
    // an outdated pass.
    forget_catalogue(*library);
    release.set_value();

    // Nothing is kept: no catalogue, no job, no event and no detection run.
    EXPECT_EQ(pass.get(), PassEnd::dropped);
    EXPECT_TRUE(catalogue_slugs().empty());
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(detections, 0);
}

TEST_F(UpdateCheckTest, TheLoopPassesAtOnceThenOnAWakeOrWhenThePeriodEnds) {
    serve({product("tandrel", Kind::plugin, 2)});
    std::jthread loop = start_update_check(*services);
    // Signed out: the first pass asks nothing and the loop waits.
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    EXPECT_EQ(request_count(), 0);

    // A sign-in wakes it: the pass runs at once, without the clock moving.
    sign_in();
    // The notify ends the wait with the clock unmoved, so the second request comes from the wake
    // alone.
    library->update_wake.notify();
    ASSERT_TRUE(eventually([&] { return request_count() == 1 && clock.waiters() == 1; }));

    // 599 s leaves the wait in place; one more second reaches the 600 s period and starts a pass.
    clock.advance(update_check_period - 1s);
    ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    EXPECT_EQ(request_count(), 1);
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return request_count() == 2 && clock.waiters() == 1; }));

    // The stop ends the wait as stopped, so the loop returns and the join completes.
    loop.request_stop();
    loop.join();
}

}  // namespace
}  // namespace lt::library
