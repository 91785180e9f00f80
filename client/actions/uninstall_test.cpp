/*
 * Tests uninstall_product end to end on a product that the PublishedProduct base really installs
 * under a sandbox install root. A TestApplier sits between the action and the real applier, so a
 * test can hold the apply until a promise is set, make it fail, or add a note. Tests check the
 * installed files, the Apps & features entry file, shortcuts, the product folder, installed.json,
 * the host's events and the log. Queue contents are compared as text built by queue_state. Case
 * tables restore the installed, idle product and an empty queue after every case.
 */
#include "client/actions/uninstall.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <future>
#include <map>
#include <set>

#include "client/engine/pending.h"
#include "client/engine/stored_records.h"
#include "client/library/queue.h"
#include "client/library/test_support.h"
#include "core/fs.h"
#include "platform/spawn.h"
#include "tests/support/install_support.h"
#include "tests/support/layouts.h"
#include "tests/support/memory_credentials.h"

namespace lt::actions {
namespace {

using namespace std::chrono_literals;
using library::JobQueue;
namespace fs = std::filesystem;

// Passes plans on to the real applier; can hold them until released, add a note, or fail.
class TestApplier final : public engine::Applier {
public:
    // A default-constructed shared_future is not valid, so nothing waits. With no failure the plan
    // goes through to the real applier, and an empty note adds nothing.
    TestApplier(std::shared_ptr<const engine::Applier> real, std::shared_future<void> release,
                std::optional<std::string> failure, std::string note)
        : real_(std::move(real)),
          release_(std::move(release)),
          failure_(std::move(failure)),
          note_(std::move(note)) {}

    // The wait comes first, so a held apply blocks the uninstall after begin_uninstall has marked
    // the product. A failure comes back as a Report with its error set, not as a failed Result,
    // and the action still fails with install_failed, as ARefusalOrAFailedApplyChangesNothing
    // expects.
    Result<helper::Report> apply(const engine::Plan& plan, std::string_view label,
                                 std::stop_token stop,
                                 engine::ProgressReporter* = nullptr) const override {
        if (release_.valid())
            release_.wait();
        if (failure_) {
            helper::Report report;
            report.error = failure_;
            return report;
        }
        // The progress reporter is not passed on.
        auto report = real_->apply(plan, label, std::move(stop));
        // The note is added only to a report that succeeded. uninstall_marked then emits each note
        // as a notice.
        if (report && !note_.empty())
            report->notes.push_back(note_);
        return report;
    }

private:
    std::shared_ptr<const engine::Applier> real_;
    std::shared_future<void> release_;
    std::optional<std::string> failure_;
    std::string note_;
};

// "Demo", published to the dev server and installed under a sandbox install root with a
// Start-menu shortcut and an Apps & features entry; its program is a copy of sleep(1).
class UninstallCommand : public engine::testing_support::PublishedProduct {
protected:
    void SetUp() override {
        PublishedProduct::SetUp();
        layout_ = test_support::demo_machine_layout();
        // A copy of sleep(1), so the "application is open" case can start it with an argument of
        // 30 and keep it running while the uninstall checks for use.
        engine::testing_support::write_file(source_ / "Applications/Demo/Demo.exe",
                                            read_file("/bin/sleep").value(), true);
        // A second, sizeable file under Support, so the uninstall has more than the program to
        // remove.
        engine::testing_support::write_file(source_ / "Support/Demo/data.bin",
                                            engine::testing_support::random_bytes(100'000, 3));
        model::Install v1 = publish();
        v1.launch_path = "Applications/Demo/Demo.exe";
        auto outcome = install(v1);
        ASSERT_TRUE(outcome) << outcome.error().message;

        // Reads the same data folder and install root that install() wrote, so the library sees
        // the installed product.
        library_ = std::make_unique<library::Library>(
            data_dir(), engine::make_install_locations(install_root_.string(), fail("x", "y")));
        model::InstalledProduct record = library::testing::installed_record("demo", "Demo");
        record.launch_path = v1.launch_path;
        ASSERT_TRUE(library_->installed().put("demo", record));
        model::Prefs prefs;
        // A non-default channel, so the first test can show that prefs survive an uninstall.
        prefs.channel = model::Channel::beta;
        ASSERT_TRUE(library_->prefs().put("demo", prefs));
        // The snapshot that still_installed and the refusal cases compare against; it must not be
        // empty, or those comparisons would prove nothing.
        files_before_ = installed();
        ASSERT_FALSE(files_before_.empty());
        // Drains the setup's log lines, so each test sees only its own.
        log_.take();
    }

    void TearDown() override {
        stop_program();
        PublishedProduct::TearDown();
    }

    void stop_program() {
        // SIGKILL and then a wait, so the started program neither outlives the test nor keeps the
        // product in use for the next case.
        if (running_ > 0) {
            ::kill(running_, SIGKILL);
            platform::wait_for_exit(running_);
            running_ = 0;
        }
    }

    UninstallServices context(std::shared_future<void> release = {},
                              std::optional<std::string> failure = std::nullopt,
                              std::string note = "") {
        // Captures release, failure and note by copy, so every applier the action makes behaves
        // the same way.
        auto applier = [=, this](const engine::InstallLocations& where) {
            return std::make_shared<TestApplier>(engine::make_applier(where, data_dir() / "helper"),
                                                 release, failure, note);
        };
        // The detection callback only counts calls. It runs after a successful uninstall and never
        // after a failure.
        return UninstallServices{
            {host_, *library_, client_, credentials_, [this] { ++detection_runs_; }},
            applier,
            clock_};
    }

    fs::path entry() const { return install_root_ / "Registry/HKLM/FernhollowDemo.json"; }
    // Checks the record both in memory and in installed.json, unchanged files, the entry file and
    // manifest.json: everything an uninstall would remove.
    bool still_installed() {
        return library_->installed().get("demo").has_value() &&
               library::testing::read_text(data_dir() / "installed.json").find("\"demo\"") !=
                   std::string::npos &&
               installed() == files_before_ && fs::exists(entry()) &&
               fs::exists(product_dir() / "manifest.json");
    }
    void set_row(bool paused, std::optional<std::string> error) {
        library::testing::with_queue(*library_, [&](JobQueue& q) {
            model::DownloadEntry row;
            row.slug = "demo";
            row.name = "Demo";
            row.paused = paused;
            row.error = std::move(error);
            q.downloads["demo"] = row;
        });
    }
    bool has_row() {
        return library::testing::with_queue(
            *library_, [](const JobQueue& q) { return q.downloads.count("demo") > 0; });
    }

    std::unique_ptr<library::Library> library_;
    library::testing::RecordingHost host_;
    // Nothing listens there: an uninstall asks no server.
    api::ApiClient client_ = api::build_api_client("http://127.0.0.1:9", "http://127.0.0.1:9");
    test_support::MemoryCredentialStore credentials_;
    library::testing::LogLines log_;
    // A manual clock doesn't advance on its own, so every duration logs as 0.0 s.
    ManualClock clock_;
    std::map<std::string, std::string> files_before_;
    int detection_runs_ = 0;
    pid_t running_ = 0;
};

TEST_F(UninstallCommand, RemovesFilesShortcutsEntryFolderRecordAndRow) {
    // A failed update's row for the product itself, which must go with the product.
    set_row(false, "couldn't reach the Loomtide servers");  // a failed update's row
    auto ctx = context({}, std::nullopt, "Support/Demo/user.ini was kept");
    auto done = uninstall_product(ctx, "demo");
    ASSERT_TRUE(done) << done.error().message;

    EXPECT_TRUE(installed().empty());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(engine::testing_support::tree_hashes(install_root_ / "Shortcuts").empty());
    EXPECT_FALSE(fs::exists(product_dir()));
    EXPECT_FALSE(library_->installed().get("demo"));
    EXPECT_EQ(library::testing::read_text(data_dir() / "installed.json").find("demo"),
              std::string::npos);
    EXPECT_FALSE(has_row());
    // The choices stay for a later install.
    EXPECT_EQ(library_->prefs().get("demo")->channel, model::Channel::beta);

    // The notice for the applier's note comes before the library update, because uninstall_marked
    // emits notes before uninstall_product emits the library.
    EXPECT_EQ(host_.names(), (std::vector<std::string>{"notice", "library"}));
    EXPECT_EQ(detection_runs_, 1);
    // The command's own lines (the applier logs its own).
    auto lines = log_.take();
    // Drops the lines the applier logs itself, which contain " library::", and keeps only the
    // action's own lines.
    std::erase_if(lines, [](const std::string& l) { return l.find(" library::") != l.npos; });
    EXPECT_EQ(lines, (std::vector<std::string>{"INFO library: demo: uninstall started",
                                               "INFO ui: notice: Support/Demo/user.ini was kept",
                                               "INFO library: demo: uninstall finished in 0.0 s"}));
}

TEST_F(UninstallCommand, AFirstInstallThatStoppedPartWayIsTakenAwayToo) {
    // Its files, shortcut and entry placed, its records not yet written: only its intent names
    // them, with the record it was to get.
    model::PendingChange stopped;
    // Builds an install intent from the stored manifest, the applied record and the record, as an
    // unfinished first install would leave it.
    stopped.action = model::PendingAction::install;
    stopped.manifest = *engine::read_stored_manifest(product_dir());
    stopped.applied = engine::read_applied(product_dir());
    stopped.record = library_->installed().get("demo");
    ASSERT_TRUE(engine::write_pending(product_dir(), stopped));
    fs::remove(product_dir() / "manifest.json");
    fs::remove(product_dir() / "windows.json");
    // With manifest.json, windows.json and the record removed, only the intent knows what was
    // placed. uninstall_product then takes the record from the intent.
    ASSERT_TRUE(library_->installed().remove("demo"));
    // A staged file, which must go with the product folder.
    engine::testing_support::write_file(product_dir() / "staging" / "VST3" / "x", "staged");

    auto ctx = context();
    auto done = uninstall_product(ctx, "demo");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(installed().empty());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(engine::testing_support::tree_hashes(install_root_ / "Shortcuts").empty());
    EXPECT_FALSE(fs::exists(product_dir()));
}

// What is on disk is known only from the product's list of installed files: when that is gone
// (with a folder that a power cut took), damaged, or of a format a newer launcher writes, the
// uninstall removes nothing, forgets nothing and says why and what to do; it never answers an
// uninstall that removed nothing.
TEST_F(UninstallCommand, WithoutAReadableListOfItsFilesNothingIsRemovedOrForgotten) {
    const fs::path manifest = product_dir() / "manifest.json";
    const std::string verify_then =
        ", so it can't tell what to remove. Verify Demo to restore "
        "the record, then uninstall it.";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Error error;
    };
    const Case cases[] = {
        {"the product folder is gone",
         [&] { fs::remove_all(product_dir()); },
         {"records_missing", "Loomtide's record of the files of Demo is missing (" +
                                 manifest.string() + ")" + verify_then}},
        {"manifest.json is torn",
         [&] { engine::testing_support::write_file(manifest, "{\"format\": 1, \"files\": ["); },
         {"records_unreadable", "Loomtide's record of the files of Demo can't be read (" +
                                    manifest.string() +
                                    ": EOF while parsing a list at line 1 "
                                    "column 24)" +
                                    verify_then}},
        {"manifest.json of a newer launcher",
         [&] {
             engine::testing_support::write_file(
                 manifest, R"({"format": 2, "files": [], "chunk_size": 4194304})");
         },
         {"records_newer", "Demo was installed by a newer version of Loomtide (" +
                               manifest.string() +
                               " is of format 2); update Loomtide to "
                               "uninstall it."}},
    };
    // Each case starts from the current installed.json, so it can show that the file stays byte
    // for byte the same.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string kept_installed =
            library::testing::read_text(data_dir() / "installed.json");
        c.arrange();
        const auto product_folder = engine::testing_support::tree_hashes(product_dir());
        auto ctx = context();
        auto done = uninstall_product(ctx, "demo");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().code, c.error.code);
        EXPECT_EQ(done.error().message, c.error.message);
        EXPECT_EQ(installed(), files_before_);
        EXPECT_TRUE(fs::exists(entry()));
        EXPECT_FALSE(engine::testing_support::tree_hashes(install_root_ / "Shortcuts").empty());
        EXPECT_TRUE(library_->installed().get("demo"));
        EXPECT_EQ(library::testing::read_text(data_dir() / "installed.json"), kept_installed);
        // The product folder is unchanged too, so the failed uninstall wrote nothing there.
        EXPECT_EQ(engine::testing_support::tree_hashes(product_dir()), product_folder);
        EXPECT_EQ(detection_runs_, 0);
        // Put back as it was for the next case.
        fs::remove_all(product_dir());
        auto again = install(publish());
        ASSERT_TRUE(again) << again.error().message;
        ASSERT_EQ(installed(), files_before_);
    }
}

// installed.json of a newer launcher's format is kept as it is: an uninstall, which would have to
// change it, removes nothing and says what to do.
TEST_F(UninstallCommand, AnInstalledJsonOfANewerFormatIsLeftAsItIsAndNothingRemoved) {
    std::string text = library::testing::read_text(data_dir() / "installed.json");
    // A version field of 2 marks the file as a newer format. The library is rebuilt so it reads
    // that file.
    text.insert(text.find('{') + 1, "\n  \"version\": 2,");
    engine::testing_support::write_file(data_dir() / "installed.json", text);
    library_ = std::make_unique<library::Library>(
        data_dir(), engine::make_install_locations(install_root_.string(), fail("x", "y")));
    // The record still reads, so the refusal must come from installed().writable(), before
    // begin_uninstall and before any file is touched.
    ASSERT_TRUE(library_->installed().get("demo"));
    log_.take();

    auto ctx = context();
    auto done = uninstall_product(ctx, "demo");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "records_newer");
    EXPECT_EQ(installed(), files_before_);
    EXPECT_TRUE(fs::exists(entry()));
    EXPECT_TRUE(fs::exists(product_dir() / "manifest.json"));
    EXPECT_EQ(library::testing::read_text(data_dir() / "installed.json"), text);
}

// What the queue holds for the front-end and the launch-after marks, to compare before and
// after.
std::string queue_state(const JobQueue& q) {
    // Jobs follow queue order. Rows and launch-after marks are sorted through std::map and
    // std::set, so two states compare equal whatever order their containers hold.
    std::string out;
    for (const library::Job& job : q.queue)
        out += "job " + job.slug + " " + std::string(library::reason_text(job.kind.reason)) + "; ";
    std::map<std::string, std::string> rows;
    for (const auto& [slug, row] : q.downloads)
        rows[slug] = row.paused ? "paused" : row.error.value_or("queued");
    for (const auto& [slug, row] : rows) out += "row " + slug + " " + row + "; ";
    std::set<std::string> marks(q.launch_after_job.begin(), q.launch_after_job.end());
    for (const std::string& slug : marks) out += "launch after " + slug + "; ";
    if (q.running)
        out += "running " + q.running->slug + "; ";
    if (!q.uninstalling.empty())
        out += "uninstalling; ";
    return out;
}

// A refusal, or an apply that fails, leaves the product installed and the queue exactly as it
// was: its waiting update, its row and the launch the front-end was promised all stay.
TEST_F(UninstallCommand, ARefusalOrAFailedApplyChangesNothing) {
    struct Case {
        const char* what;
        std::string slug;
        std::function<void()> arrange;
        Error error;
        std::optional<std::string> apply_failure = std::nullopt;
    };
    // Copies Demo's record under another slug and kind, so a case can test a plugin or an odd slug
    // with a real record behind it.
    auto put = [this](std::string slug, model::Kind kind) {
        model::InstalledProduct record = *library_->installed().get("demo");
        record.slug = slug;
        record.kind = kind;
        ASSERT_TRUE(library_->installed().put(slug, record));
    };
    // An update queued by a launch that answered "updating", and another product's failed row.
    auto waiting_update = [this] {
        library::enqueue_job(*library_,
                             library::Job{"demo", {}, {library::JobReason::update_before_launch}});
        library::enqueue_job(*library_, library::Job{"other", {}, {library::JobReason::install}});
        library::testing::with_queue(*library_, [](JobQueue& q) {
            q.launch_after_job.insert("demo");
            q.downloads["other"].error = "couldn't reach the Loomtide servers";
        });
    };
    const Case cases[] = {
        {"not installed", "ghost", waiting_update, {"not_installed", "not installed"}},
        {"its job runs",
         "demo",
         [this] {
             library::testing::with_queue(*library_, [](JobQueue& q) {
                 // A job of the product is running, so begin_uninstall answers job_running and the
                 // error is busy.
                 q.running = library::RunningJob{"demo", {}};
                 q.launch_after_job.insert("demo");
             });
         },
         {"busy", "wait for the download to finish or pause it first"}},
        {"a DAW runs",
         "demo",
         [&] {
             waiting_update();
             put("demo", model::Kind::plugin);
             // The product is a plugin, and a fake process list includes a DAW, so in_use refuses
             // with daw_running.
             library_->process_list = [](platform::ProcessDetail) {
                 return platform::ProcessList{{{"bash"}, std::nullopt},
                                              {{"Bitwig Studio"}, std::nullopt},
                                              {{"reaper"}, std::nullopt}};
             };
         },
         {"daw_running", "Quit Bitwig Studio before uninstalling Demo."}},
        {"the application is open",
         "demo",
         [&] {
             waiting_update();
             // Demo.exe is really running for 30 s, so in_use finds it and refuses with
             // app_running. TearDown or stop_program kills it.
             auto pid = platform::spawn_program(
                 {install_root_ / "Applications/Demo/Demo.exe", {"30"}, install_root_});
             ASSERT_TRUE(pid) << pid.error().message;
             running_ = *pid;
         },
         {"app_running", "Quit Demo before uninstalling it."}},
        {"a paused update, and the apply fails",
         "demo",
         [this] { set_row(true, std::nullopt); },
         {"install_failed", "couldn't remove Applications/Demo/Demo.exe"},
         "couldn't remove Applications/Demo/Demo.exe"},
        {"a slug with a separator",
         "a/b",
         [&] { put("a/b", model::Kind::app); },
         {"bad_product", "invalid product id"}},
        {"a slug that climbs",
         "..",
         [&] { put("..", model::Kind::app); },
         {"bad_product", "invalid product id"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // Captured after arrange, so "before" includes whatever the case added.
        const std::string before = library::testing::with_queue(*library_, queue_state);
        auto ctx = context({}, c.apply_failure);
        auto done = uninstall_product(ctx, c.slug);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        EXPECT_TRUE(still_installed());
        EXPECT_EQ(library::testing::with_queue(*library_, queue_state), before);
        // No notice and no library event on failure: nothing changed, so the front-end gets
        // nothing to redraw.
        EXPECT_EQ(host_.take(), std::vector<std::string>{});
        // Each failure logs exactly two lines: the start, and the warning written by the action's
        // failed() helper.
        EXPECT_EQ(log_.take(), (std::vector<std::string>{
                                   "INFO library: " + c.slug + ": uninstall started",
                                   "WARN ui: " + c.slug + ": uninstall (after 0.0 s) failed: " +
                                       c.error.code + ": " + c.error.message}));
        // Back to an idle application for the next case.
        stop_program();
        library::testing::with_queue(*library_, [](JobQueue& q) { q = JobQueue{}; });
        // Restores the real process list after the DAW case.
        library_->process_list = platform::process_list;
        put("demo", model::Kind::app);
    }
    // detection_runs_ counts calls to the start_detection callback, which none of the failing
    // cases reached.
    EXPECT_EQ(detection_runs_, 0);
}

// A queued update of the product must neither run during the uninstall nor reinstall it after.
TEST_F(UninstallCommand, QueuedJobsOfTheProductWaitAndGoWithIt) {
    library::enqueue_job(*library_,
                         library::Job{"demo", {}, {library::JobReason::update_before_launch}});
    // enqueue_job also gives the product a queued row, as the expected state below shows. With the
    // mark added, the update, the row and the launch must all wait, and then go.
    library::testing::with_queue(*library_, [](JobQueue& q) { q.launch_after_job.insert("demo"); });

    std::promise<void> release;
    // The apply is held, so the uninstall stays marked while the test looks at the queue.
    auto ctx = context(release.get_future().share());
    auto uninstalling =
        std::async(std::launch::async, [&] { return uninstall_product(ctx, "demo"); });
    // Polls for at most 5 s, until uninstalling shows the mark.
    for (int i = 0;
         i < 1000 && library::testing::with_queue(
                         *library_, [](const JobQueue& q) { return q.uninstalling.empty(); });
         ++i)
        std::this_thread::sleep_for(5ms);

    // The job waits where it is; the loop passes it by.
    std::vector<std::string> ran;
    library::QueueServices services{host_,
                                    [&](const library::Job& job, std::stop_token) -> Result<void> {
                                        ran.push_back(job.slug);
                                        return {};
                                    },
                                    [](std::string_view) -> Result<void> { return {}; }};
    // The only job belongs to the marked product, so run_next_job starts nothing and the runner
    // records no slug.
    EXPECT_FALSE(library::run_next_job(*library_, services));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(library::testing::with_queue(*library_, queue_state),
              "job demo update before launch; row demo queued; launch after demo; uninstalling; ");
    // The uninstall counts as active work, so for example a quit confirmation would name Demo.
    EXPECT_EQ(library::active_job_names(*library_), std::vector<std::string>{"Demo"});
    // A second uninstall of the same product is turned away.
    auto again_ctx = context();
    // begin_uninstall answers already_marked, so the second call is refused as busy without
    // touching files.
    auto again = uninstall_product(again_ctx, "demo");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (Error{"busy", "Demo is already being uninstalled"}));

    // Releasing the apply lets the uninstall finish. Its files are gone, so end_uninstall removes
    // the job, the row and the launch-after mark, and the queue renders as empty text.
    release.set_value();
    auto done = uninstalling.get();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(installed().empty());
    // Gone with the product: the job, its row and the launch it was to start.
    EXPECT_TRUE(library::testing::with_queue(*library_, library::nothing_pending));
    EXPECT_EQ(library::testing::with_queue(*library_, queue_state), "");
    EXPECT_TRUE(library::active_job_names(*library_).empty());
}

}  // namespace
}  // namespace lt::actions
