/*
 * Tests the library actions against a real Library in a temporary folder, through a Sandbox that
 * records emitted events, log lines and detection runs. Install and verify go through finished,
 * which runs the returned Later inline, as the dispatcher would on the task pool. One table-driven
 * test checks that every failure answers its error, logs one line, and leaves the queue,
 * preferences, events, detections and update wake as they were. The other tests cover each
 * action's success path, the single emit of rows queued in one turn, format checks against channel
 * builds, and which folder reveal shows.
 */
#include "client/actions/library_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "client/library/queue.h"
#include "client/library/test_support.h"
#include "core/json/value.h"
#include "tests/support/memory_credentials.h"

namespace lt::actions {
namespace {

using library::begin_uninstall;
using library::enqueue_job;
using library::Job;
using library::JobQueue;
using library::Library;
using library::PrefsStore;
using library::reason_text;
using library::RunningJob;
using library::Services;
using library::SettingsFile;
using library::state_of;
using library::UninstallMark;
using namespace library::testing;
using model::Channel;
using model::InstallTarget;
using Targets = std::vector<InstallTarget>;

// An install or verify as its command runs it: queued at once, answered once on disk.
Result<void> finished(Result<Later> queued) {
    // A queueing error comes back unchanged; otherwise the rest runs right here, waiting for
    // jobs.json and emitting.
    LT_ASSIGN_OR_RETURN(Later finish, std::move(queued));
    return finish();
}
Result<void> install_product(const Services& context, std::string_view slug) {
    return finished(queue_install_product(context, slug));
}
Result<void> verify_product(const Services& context, std::string_view slug) {
    return finished(queue_verify_product(context, slug));
}

// The product has one stable channel offering build_targets and is owned. Its store_url stays
// empty, which the "none given" store-page case relies on.
model::Product catalogue_product(std::string slug, std::string name, Targets build_targets,
                                 Targets required = {}) {
    model::Product p;
    p.slug = std::move(slug);
    p.name = std::move(name);
    p.owned = true;
    model::ChannelBuild stable;
    stable.channel = Channel::stable;
    stable.targets = std::move(build_targets);
    p.channels.push_back(std::move(stable));
    p.required_targets = std::move(required);
    return p;
}

// The commands over a real library in a temporary data folder, with the events, the log and
// the detection runs they start recorded.
struct Sandbox {
    // Members are built in declaration order, so dir exists before library uses its path, and
    // context is built after every member it refers to. The lambda serves as start_detection and
    // counts its runs.
    Sandbox()
        : library(dir.path() / "data", sandbox_locations(dir.path() / "root")),
          context{events.host(), library, api, credentials, [this] { ++detections; }} {}

    // put replaces any earlier record, so a test can install the same slug again with new
    // locations.
    void install(const std::string& slug, std::vector<fs::path> locations = {}) {
        model::InstalledProduct record = installed_record(slug, "Installed " + slug);
        record.locations = std::move(locations);
        ASSERT_TRUE(library.installed().put(slug, std::move(record)));
    }
    void set_catalogue(std::vector<model::Product> products) {
        state_of(library).catalog.with([&](auto& catalog) { catalog = std::move(products); });
    }
    void mark_running(const std::string& slug) {
        // The running job gets an empty second field; the cancel test later checks its stop
        // request.
        state_of(library).jobs.with([&](JobQueue& q) { q.running = RunningJob{slug, {}}; });
    }
    void uninstalling(const std::string& slug) {
        install(slug);
        // An installed record is needed first, because the uninstall mark is taken on an installed
        // product.
        ASSERT_EQ(begin_uninstall(library, slug), UninstallMark::marked);
    }
    void queue(const std::string& slug) {
        Job job;
        job.slug = slug;
        enqueue_job(library, std::move(job));
    }
    // The queued jobs as "slug reason".
    std::vector<std::string> queued() {
        return state_of(library).jobs.with([](const JobQueue& q) {
            std::vector<std::string> out;
            for (const Job& job : q.queue)
                out.push_back(job.slug + " " + std::string(reason_text(job.kind.reason)));
            return out;
        });
    }
    // A directory where the store's temporary file goes makes its next write fail.
    void break_writes_of(const std::string& file) {
        fs::create_directories(dir.path() / "data" / (file + ".tmp"));
    }

    TempDir dir;
    Library library;
    RecordingHost events;
    LogLines log;
    int detections = 0;
    // Nothing listens there: the actions ask no server.
    api::ApiClient api = api::build_api_client("http://127.0.0.1:9", "http://127.0.0.1:9");
    test_support::MemoryCredentialStore credentials;
    Services context;
};

// The fixture is itself a Sandbox. The table test below builds a fresh Sandbox per case, so no
// case sees another's state.
struct CommandsTest : ::testing::Test, Sandbox {};

TEST_F(CommandsTest, EveryFailureAnswersItsErrorLogsOnceAndChangesNothing) {
    struct Case {
        const char* what;
        std::function<void(Sandbox&)> setup;
        std::function<Result<void>(const Services&)> call;
        Error error;
        // Holds only the lines the call itself logs; the setup's lines are drained before the
        // call.
        std::vector<std::string> log;  // after the lines of the setup
    };
    // Errors compare by code and message, so the wording here must match the library's exactly.
    const Error bad_product{"bad_product", "invalid product id"};
    const Error busy{"busy", "wait for the current download to finish first"};
    const Error uninstalling{"busy", "wait for the uninstall to finish first"};
    const auto none = [](Sandbox&) {};
    const Case cases[] = {
        {"install, slug with a slash",
         none,
         [](const Services& c) { return install_product(c, "a/b"); },
         bad_product,
         {"WARN ui: install failed: bad_product: invalid product id"}},
        {"install, parent folder",
         none,
         [](const Services& c) { return install_product(c, ".."); },
         bad_product,
         {"WARN ui: install failed: bad_product: invalid product id"}},
        {"install, empty slug",
         none,
         [](const Services& c) { return install_product(c, ""); },
         bad_product,
         {"WARN ui: install failed: bad_product: invalid product id"}},
        {"install, drive-relative slug",
         none,
         [](const Services& c) { return install_product(c, "C:x"); },
         bad_product,
         {"WARN ui: install failed: bad_product: invalid product id"}},
        {"verify, not installed",
         none,
         [](const Services& c) { return verify_product(c, "tandrel"); },
         {"not_installed", "not installed"},
         {"WARN ui: tandrel: verify failed: not_installed: not installed"}},
        {"formats, bad slug",
         none,
         [](const Services& c) { return set_targets(c, "a\\b", Targets{InstallTarget::vst3}); },
         bad_product,
         {"WARN ui: a\\b: format change failed: bad_product: invalid product id"}},
        {"formats, product running even with an empty list",
         [](Sandbox& t) { t.mark_running("tandrel"); },
         [](const Services& c) { return set_targets(c, "tandrel", Targets{}); },
         busy,
         {"WARN ui: tandrel: format change failed: busy: wait for the current download to "
          "finish first"}},
        {"formats, product queued",
         [](Sandbox& t) { t.queue("tandrel"); },
         [](const Services& c) { return set_targets(c, "tandrel", Targets{InstallTarget::vst3}); },
         busy,
         {"WARN ui: tandrel: format change failed: busy: wait for the current download to "
          "finish first"}},
        {"formats, empty list outside the catalogue",
         none,
         [](const Services& c) { return set_targets(c, "tandrel", Targets{}); },
         {"nothing_selected", "Keep at least one format."},
         {"WARN ui: tandrel: format change failed: nothing_selected: Keep at least one format."}},
        {"formats, none the build offers",
         [](Sandbox& t) {
             // The build offers only vst3, so selecting clap keeps nothing, and the message names
             // the product.
             t.set_catalogue({catalogue_product("tandrel", "Tandrel", {InstallTarget::vst3})});
         },
         [](const Services& c) { return set_targets(c, "tandrel", Targets{InstallTarget::clap}); },
         {"nothing_selected", "Keep at least one format of Tandrel."},
         {"WARN ui: tandrel: format change failed: nothing_selected: Keep at least one format "
          "of Tandrel."}},
        {"formats, prefs cannot be written",
         [](Sandbox& t) { t.break_writes_of("prefs.json"); },
         [](const Services& c) { return set_targets(c, "tandrel", Targets{InstallTarget::vst3}); },
         {"io", "Is a directory"},
         {"INFO library: tandrel: formats set to [VST3]",
          "WARN ui: tandrel: format change failed: io: Is a directory"}},
        {"shortcut, bad slug",
         none,
         [](const Services& c) { return set_desktop_shortcut(c, "a/b", true); },
         bad_product,
         {"WARN ui: desktop shortcut failed: bad_product: invalid product id"}},
        {"shortcut, product queued",
         [](Sandbox& t) { t.queue("tandrel"); },
         [](const Services& c) { return set_desktop_shortcut(c, "tandrel", false); },
         busy,
         {"WARN ui: desktop shortcut failed: busy: wait for the current download to finish "
          "first"}},
        {"shortcut, prefs cannot be written",
         [](Sandbox& t) { t.break_writes_of("prefs.json"); },
         [](const Services& c) { return set_desktop_shortcut(c, "tandrel", true); },
         {"io", "Is a directory"},
         {"WARN ui: desktop shortcut failed: io: Is a directory"}},
        {"shortcut, an earlier choice kept, prefs cannot be written",
         [](Sandbox& t) {
             // A stored choice comes first, so choices_before is not empty and the failed write is
             // shown to leave it intact.
             ASSERT_TRUE(t.library.prefs().put(
                 "tandrel", model::Prefs{Channel::beta, Targets{InstallTarget::clap}, true}));
             t.break_writes_of("prefs.json");
         },
         [](const Services& c) { return set_desktop_shortcut(c, "tandrel", false); },
         {"io", "Is a directory"},
         {"WARN ui: desktop shortcut failed: io: Is a directory"}},
        {"channel, prefs cannot be written",
         [](Sandbox& t) { t.break_writes_of("prefs.json"); },
         [](const Services& c) { return set_channel(c, "tandrel", Channel::beta); },
         {"io", "Is a directory"},
         {"WARN ui: set channel failed: io: Is a directory"}},
        {"auto-update, settings cannot be written",
         [](Sandbox& t) { t.break_writes_of("settings.json"); },
         [](const Services& c) { return set_auto_update(c, true); },
         {"io", "Is a directory"},
         {"WARN ui: set auto-update failed: io: Is a directory"}},
        {"reveal, not installed",
         none,
         [](const Services& c) { return reveal_product(c, "tandrel"); },
         {"not_installed", "not installed"},
         {"WARN ui: tandrel: show in Finder failed: not_installed: not installed"}},
        {"reveal, every location gone",
         [](Sandbox& t) {
             // Neither path is created, so no location exists and the answer is missing_files.
             t.install("tandrel", {t.dir.path() / "gone", t.dir.path() / "x"});
         },
         [](const Services& c) { return reveal_product(c, "tandrel"); },
         {"missing_files", "the installed files are missing; try Verify"},
         {"WARN ui: tandrel: show in Finder failed: missing_files: the installed files are "
          "missing; try Verify"}},
        {"reveal, the file manager fails",
         [](Sandbox& t) {
             // The temporary folder exists, so the opener is reached and its fake error turns into
             // io.
             t.install("tandrel", {t.dir.path()});
             t.events.fake().reveal_error = "no file manager";
         },
         [](const Services& c) { return reveal_product(c, "tandrel"); },
         {"io", "no file manager"},
         {"WARN ui: tandrel: show in Finder failed: io: no file manager"}},
        // Neither queued behind the user's back nor stored for a product on its way out.
        {"install, during its uninstall",
         [](Sandbox& t) { t.uninstalling("tandrel"); },
         [](const Services& c) { return install_product(c, "tandrel"); },
         uninstalling,
         {"WARN ui: install failed: busy: wait for the uninstall to finish first"}},
        {"verify, during its uninstall",
         [](Sandbox& t) { t.uninstalling("tandrel"); },
         [](const Services& c) { return verify_product(c, "tandrel"); },
         uninstalling,
         {"WARN ui: tandrel: verify failed: busy: wait for the uninstall to finish first"}},
        {"formats, during its uninstall",
         [](Sandbox& t) { t.uninstalling("tandrel"); },
         [](const Services& c) { return set_targets(c, "tandrel", Targets{InstallTarget::vst3}); },
         uninstalling,
         {"WARN ui: tandrel: format change failed: busy: wait for the uninstall to finish "
          "first"}},
        {"shortcut, during its uninstall",
         [](Sandbox& t) { t.uninstalling("tandrel"); },
         [](const Services& c) { return set_desktop_shortcut(c, "tandrel", false); },
         uninstalling,
         {"WARN ui: desktop shortcut failed: busy: wait for the uninstall to finish first"}},
        {"cancel, slug with a slash",
         none,
         [](const Services& c) { return cancel_download(c, "a/b"); },
         bad_product,
         {"WARN ui: a/b: cancel failed: bad_product: invalid product id"}},
        // An uninstall runs to its end: a cancel must not answer as if it had stopped it.
        {"cancel, nothing but its uninstall",
         [](Sandbox& t) { t.uninstalling("tandrel"); },
         [](const Services& c) { return cancel_download(c, "tandrel"); },
         {"busy", "Installed tandrel is being uninstalled; that can't be stopped part-way"},
         {"WARN ui: tandrel: cancel failed: busy: Installed tandrel is being uninstalled; that "
          "can't be stopped part-way"}},
        {"store page, not in the catalogue",
         none,
         [](const Services& c) { return open_store_page(c, "tandrel"); },
         {"not_found", "no store page for that product"},
         {"WARN ui: tandrel: store page failed: not_found: no store page for that product"}},
        {"store page, none given",
         [](Sandbox& t) { t.set_catalogue({catalogue_product("tandrel", "Tandrel", {})}); },
         [](const Services& c) { return open_store_page(c, "tandrel"); },
         {"not_found", "no store page for that product"},
         {"WARN ui: tandrel: store page failed: not_found: no store page for that product"}},
        {"store page, scheme in capitals",
         [](Sandbox& t) {
             // Upper-case schemes fail the case-sensitive prefix test.
             auto p = catalogue_product("tandrel", "Tandrel", {});
             p.store_url = "HTTPS://shop.example/tandrel";
             t.set_catalogue({p});
         },
         [](const Services& c) { return open_store_page(c, "tandrel"); },
         {"not_found", "no store page for that product"},
         {"WARN ui: tandrel: store page failed: not_found: no store page for that product"}},
        {"store page, another scheme",
         [](Sandbox& t) {
             auto p = catalogue_product("tandrel", "Tandrel", {});
             p.store_url = "ftp://shop.example/tandrel";
             t.set_catalogue({p});
         },
         [](const Services& c) { return open_store_page(c, "tandrel"); },
         {"not_found", "no store page for that product"},
         {"WARN ui: tandrel: store page failed: not_found: no store page for that product"}},
        {"store page, the browser fails",
         [](Sandbox& t) {
             auto p = catalogue_product("tandrel", "Tandrel", {});
             p.store_url = "https://shop.example/tandrel";
             t.set_catalogue({p});
             t.events.fake().open_error = "no browser";
         },
         [](const Services& c) { return open_store_page(c, "tandrel"); },
         {"browser", "no browser"},
         {"WARN ui: tandrel: store page failed: browser: no browser"}},
    };
    // Each case snapshots the queue, the prefs file text and the stored map after its setup, then
    // drains events and log lines. Any change the call makes, or a stray event, detection or wake,
    // then fails the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox t;
        c.setup(t);
        const std::vector<std::string> queue_before = t.queued();
        const std::string prefs_before = read_text(t.library.prefs().path());
        const PrefsStore::Map choices_before = t.library.prefs().all();
        t.events.take();
        t.log.take();

        Result<void> answer = c.call(t.context);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(t.log.take(), c.log);
        EXPECT_TRUE(t.events.take().empty());
        EXPECT_EQ(t.queued(), queue_before);
        EXPECT_EQ(read_text(t.library.prefs().path()), prefs_before);
        EXPECT_EQ(t.library.prefs().all(), choices_before);
        EXPECT_EQ(t.detections, 0);
        // try_take consumes a pending wake, so false here means the call notified nothing.
        EXPECT_FALSE(t.library.update_wake.try_take());
    }
}

// The asks of one turn of the main thread show their rows in one state, which goes out before
// anything waits for the disk; their answers follow once jobs.json holds the jobs.
TEST_F(CommandsTest, TheAsksOfOneTurnShowTheirRowsInOneStateBeforeTheirRecordsAreSaved) {
    install("kelp");
    // Both asks are queued without running their Later parts, as the main thread would do in one
    // turn.
    Result<Later> install_rest = queue_install_product(context, "tandrel");
    Result<Later> verify_rest = queue_verify_product(context, "kelp");
    ASSERT_TRUE(install_rest && verify_rest);
    EXPECT_TRUE(events.take().empty()) << "nothing before the turn is over";

    // Running the posted tasks stands for the end of the turn; both rows arrive in one emitted
    // state.
    events.fake().run_posted();
    std::vector<std::string> shown = events.take();
    ASSERT_EQ(shown.size(), 1u);
    // Each event string starts with its name and a space; the rest is the state as JSON.
    auto state = json::Value::parse(shown[0].substr(shown[0].find(' ') + 1));
    ASSERT_TRUE(state);
    std::vector<std::string> rows;
    for (const json::Value& row : state->find("downloads")->as_array())
        rows.emplace_back(row.find("slug")->as_string());
    EXPECT_EQ(rows, (std::vector<std::string>{"kelp", "tandrel"}));
    const fs::path records = dir.path() / "data" / "jobs.json";
    // The rows were shown before any write, so jobs.json does not exist yet.
    EXPECT_FALSE(fs::exists(records));

    ASSERT_TRUE((*install_rest)());
    ASSERT_TRUE((*verify_rest)());
    EXPECT_TRUE(fs::exists(records));
    // The Later parts emit nothing new, because the posted emit already covered their changes.
    EXPECT_TRUE(events.take().empty()) << "the rows were shown already";
}

TEST_F(CommandsTest, InstallAndVerifyQueueTheirJobsAndLeaveABusyProductAlone) {
    install("kelp");
    ASSERT_TRUE(install_product(context, "tandrel"));
    ASSERT_TRUE(verify_product(context, "kelp"));
    EXPECT_EQ(queued(), (std::vector<std::string>{"tandrel install", "kelp verify"}));
    // One library event per command, because finished ran each Later, which emits through the
    // queue's change.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"library", "library"}));

    // Queued already: the command still succeeds and the queue stays as it was.
    ASSERT_TRUE(install_product(context, "tandrel"));
    ASSERT_TRUE(verify_product(context, "kelp"));
    EXPECT_EQ(queued(), (std::vector<std::string>{"tandrel install", "kelp verify"}));
}

TEST_F(CommandsTest, CancelPausesTheRunningJobOrWithdrawsAWaitingOneAndShowsIt) {
    mark_running("kelp");
    queue("tandrel");
    events.take();
    log.take();

    // A waiting job is withdrawn from the queue entirely.
    ASSERT_TRUE(cancel_download(context, "tandrel"));
    EXPECT_TRUE(queued().empty());
    ASSERT_TRUE(cancel_download(context, "kelp"));
    // A running job is not removed; its stop token is asked to stop, which is logged as a pause.
    EXPECT_TRUE(state_of(library).jobs.with(
        [](const JobQueue& q) { return q.running->stop.stop_requested(); }));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"library", "library"}));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"INFO library: tandrel: removed from the queue",
                                                    "INFO library: kelp: pause requested"}));
}

TEST_F(CommandsTest, FormatsAreStoredSortedOnceKeepingTheOtherChoices) {
    // The channel and shortcut stored first must survive a format change.
    ASSERT_TRUE(library.prefs().put("tandrel", model::Prefs{Channel::beta, std::nullopt, true}));
    log.take();
    ASSERT_TRUE(set_targets(
        context, "tandrel",
        Targets{InstallTarget::vst3, InstallTarget::vst3, InstallTarget::applications}));
    EXPECT_EQ(library.prefs().get("tandrel"),
              (model::Prefs{Channel::beta,
                            Targets{InstallTarget::applications, InstallTarget::vst3}, true}));
    EXPECT_EQ(
        log.take(),
        (std::vector<std::string>{"INFO library: tandrel: formats set to [Applications, VST3]"}));
    // Not installed: nothing to change on disk.
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(events.names(), (std::vector<std::string>{"library"}));
    // The file holds it too.
    PrefsStore reread(library.prefs().path());
    EXPECT_EQ(reread.get("tandrel"), library.prefs().get("tandrel"));
}

TEST_F(CommandsTest, ChoicesOfAnInstalledProductQueueTheirChangeAndAPausedRowIsNoHindrance) {
    install("tandrel");
    // A paused row for the product sits in the downloads map but not in the queue, and it does not
    // make the format change busy.
    state_of(library).jobs.with([](JobQueue& q) {
        model::DownloadEntry row;
        row.slug = "tandrel";
        row.paused = true;
        q.downloads["tandrel"] = row;
    });
    events.take();
    log.take();

    ASSERT_TRUE(set_targets(context, "tandrel", Targets{InstallTarget::clap}));
    EXPECT_EQ(queued(), (std::vector<std::string>{"tandrel format change"}));
    // Cancelling withdraws the queued format change; otherwise the shortcut change below would
    // find the product queued and answer busy.
    ASSERT_TRUE(cancel_download(context, "tandrel"));

    ASSERT_TRUE(set_desktop_shortcut(context, "tandrel", false));
    EXPECT_EQ(queued(), (std::vector<std::string>{"tandrel shortcut change"}));
    // The channel was never stored and stays unset, while formats and shortcut hold the last
    // choices.
    EXPECT_EQ(library.prefs().get("tandrel"),
              (model::Prefs{std::nullopt, Targets{InstallTarget::clap}, false}));
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"INFO library: tandrel: formats set to [CLAP]",
                                        "INFO library: tandrel: removed from the queue",
                                        "INFO library: tandrel: desktop shortcut off"}));
}

TEST_F(CommandsTest, AFormatIsKeptWhenTheChannelBuildOrTheRequiredTargetsOfferOne) {
    struct Case {
        const char* what;
        // Without a build, the channel list is cleared, so beta has no build and its offered list
        // is empty.
        std::optional<Targets> build;  // none: no build on the stored channel
        Targets required;
        Targets selection;
        bool accepted;
    };
    const Case cases[] = {
        {"a format the build offers",
         Targets{InstallTarget::vst3, InstallTarget::clap},
         {},
         {InstallTarget::clap},
         true},
        {"only formats it lacks", Targets{InstallTarget::vst3}, {}, {InstallTarget::clap}, false},
        {"a required format it offers",
         Targets{InstallTarget::vst3},
         {InstallTarget::vst3},
         {InstallTarget::clap},
         true},
        {"an empty selection with nothing required", Targets{InstallTarget::vst3}, {}, {}, false},
        {"a build that names no formats", Targets{}, {}, {InstallTarget::obs}, true},
        {"a build that names none, nothing selected but a requirement",
         Targets{},
         {InstallTarget::support},
         {},
         true},
        {"no build on the channel", std::nullopt, {}, {InstallTarget::obs}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model::Product product =
            catalogue_product("tandrel", "Tandrel", c.build.value_or(Targets{}), c.required);
        // The stored channel picks the build: beta here, with a stable build that offers all.
        product.channels.front().channel = Channel::beta;
        if (!c.build)
            product.channels.clear();
        model::ChannelBuild stable;
        stable.channel = Channel::stable;
        stable.targets = {InstallTarget::clap, InstallTarget::obs};
        product.channels.push_back(stable);
        set_catalogue({product});
        // Each case overwrites the stored prefs with beta and no formats, so cases do not inherit
        // each other's choices.
        ASSERT_TRUE(library.prefs().put("tandrel", model::Prefs{Channel::beta, std::nullopt, {}}));

        Result<void> answer = set_targets(context, "tandrel", c.selection);
        EXPECT_EQ(bool(answer), c.accepted);
        if (c.accepted) {
            // Each selection has at most one format, so the stored list, sorted and deduplicated,
            // equals it as given.
            EXPECT_EQ(library.prefs().get("tandrel")->targets, c.selection);
        }
    }
}

TEST_F(CommandsTest, AChannelChangeLooksForTheProductOnDiskOnlyWhenItIsNotInstalled) {
    // kelp has stored prefs but no installed record, so its channel change starts a detection run.
    ASSERT_TRUE(library.prefs().put("kelp", model::Prefs{std::nullopt, Targets{}, true}));
    install("tandrel");
    log.take();

    ASSERT_TRUE(set_channel(context, "kelp", Channel::beta));
    EXPECT_EQ(detections, 1);
    EXPECT_EQ(library.prefs().get("kelp"), (model::Prefs{Channel::beta, Targets{}, true}));
    ASSERT_TRUE(set_channel(context, "tandrel", Channel::internal));
    // tandrel is installed, so the count stays at 1.
    EXPECT_EQ(detections, 1);
    ASSERT_TRUE(set_channel(context, "kelp", Channel::stable));

    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(events.names(), (std::vector<std::string>{"library", "library", "library"}));
    // tandrel had no stored channel, so its line starts from stable; kelp's second line starts
    // from the beta stored before.
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"INFO library: kelp: channel stable → beta",
                                        "INFO library: tandrel: channel stable → internal",
                                        "INFO library: kelp: channel beta → stable"}));
}

TEST_F(CommandsTest, SwitchingAutoUpdateOnWakesTheUpdateCheckEveryTime) {
    ASSERT_TRUE(set_auto_update(context, false));
    // Switching off leaves the wake untouched.
    EXPECT_FALSE(library.update_wake.try_take());
    EXPECT_EQ(library.settings().get(), model::Settings{false});
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(set_auto_update(context, true));
        // try_take consumes each wake, so seeing one on both passes proves each switch to on
        // notified anew.
        EXPECT_TRUE(library.update_wake.try_take());
    }
    // Rereading the file proves the last save reached the disk.
    EXPECT_EQ(SettingsFile(library.settings().path()).get(), model::Settings{true});
    EXPECT_EQ(log.take(), (std::vector<std::string>{"INFO library: auto-update off",
                                                    "INFO library: auto-update on",
                                                    "INFO library: auto-update on"}));
    EXPECT_EQ(events.names().size(), 3u);
}

TEST_F(CommandsTest, RevealShowsTheFirstLocationThatStillExists) {
    fs::path first = dir.path() / "root" / "Applications" / "Tandrel";
    fs::path second = dir.path() / "root" / "VST3" / "Tandrel.vst3";
    fs::create_directories(second);
    // The symlink points at a folder that is never made, so it dangles.
    fs::create_directory_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    // first is never created, the link is skipped because status follows it, and second exists, so
    // second is shown.
    install("tandrel", {first, dir.path() / "dangling", second});

    ASSERT_TRUE(reveal_product(context, "tandrel"));
    EXPECT_EQ(events.fake().take_calls(), (std::vector<std::string>{"reveal " + second.string()}));
}

// A product is shown by its main folder, whatever order its record keeps them in: its
// program's, else its first plug-in format as the page lists them, its data last; a folder
// that is gone is passed over.
TEST_F(CommandsTest, RevealShowsTheProductsMainFolder) {
    const fs::path root = dir.path() / "root";
    struct Case {
        const char* what;
        std::vector<std::string> folders;  // in the record's order
        std::string gone;
        std::string shown;
    };
    // Each folder sits under root. Ranks follow applications, vst3, components, clap, obs,
    // support, so the record's order matters only between equal ranks.
    const Case cases[] = {
        {"an application and its data", {"Applications/T", "Support/T"}, "", "Applications/T"},
        {"a plug-in of three formats",
         {"CLAP/T.clap", "Support/T", "VST3/T.vst3"},
         "",
         "VST3/T.vst3"},
        {"a plug-in and its data", {"Support/T", "VST3/T.vst3"}, "", "VST3/T.vst3"},
        {"its first format gone",
         {"CLAP/T.clap", "Support/T", "VST3/T.vst3"},
         "VST3/T.vst3",
         "CLAP/T.clap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing root before each case removes the previous case's folders, including ones that
        // should now count as gone.
        fs::remove_all(root);
        std::vector<fs::path> locations;
        for (const std::string& folder : c.folders) {
            locations.push_back(root / folder);
            if (folder != c.gone)
                fs::create_directories(root / folder);
        }
        // install replaces the record, so each case sees only its own locations.
        install("tandrel", locations);
        ASSERT_TRUE(reveal_product(context, "tandrel"));
        EXPECT_EQ(events.fake().take_calls(),
                  (std::vector<std::string>{"reveal " + (root / c.shown).string()}));
    }
}

TEST_F(CommandsTest, TheStorePageOpensForWebAddressesOnly) {
    auto secure = catalogue_product("tandrel", "Tandrel", {});
    secure.store_url = "https://shop.example/tandrel";
    auto plain = catalogue_product("kelp", "Kelp", {});
    plain.store_url = "http://shop.example/kelp";
    set_catalogue({secure, plain});

    ASSERT_TRUE(open_store_page(context, "tandrel"));
    ASSERT_TRUE(open_store_page(context, "kelp"));
    // Both http and https addresses open, in the order they were asked.
    EXPECT_EQ(events.fake().opened(), (std::vector<std::string>{"https://shop.example/tandrel",
                                                                "http://shop.example/kelp"}));
    // Opening a store page changes nothing in the library, so no event is emitted.
    EXPECT_TRUE(events.take().empty());
}

}  // namespace
}  // namespace lt::actions
