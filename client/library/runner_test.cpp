// Jobs run end to end: the release server and the chunk store on 127.0.0.1, installs under the
// install-root override, installed.json in a temporary data folder.

#include "client/library/runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "client/api/session.h"
#include "client/engine/manifest.h"
#include "client/engine/shared_files.h"
#include "client/engine/stored_records.h"
#include "client/library/format_selection_cases.h"
#include "client/library/library_internal.h"
#include "client/library/queue.h"
#include "client/library/reconcile.h"
#include "client/library/snapshot.h"
#include "client/library/test_support.h"
#include "core/fs.h"
#include "tests/support/files.h"
#include "tests/support/install_support.h"
#include "tests/support/layouts.h"
#include "tests/support/loopback_server.h"
#include "tests/support/memory_credentials.h"

namespace lt::library {
namespace {

using namespace std::chrono_literals;
using engine::testing_support::PublishedProduct;
using engine::testing_support::random_bytes;
using engine::testing_support::write_file;
using model::InstallTarget;
using T = model::InstallTarget;

namespace fs = std::filesystem;

// Runs the library's jobs end to end against a loopback release server and chunk store, and checks
// installs, updates, verifies, repairs, busy refusals, pauses, cancels and restarts by what lands
// on disk, in installed.json and jobs.json, in the log and in the events the queue emits. The
// Runner fixture publishes a three-file source tree through PublishedProduct, serves each build's
// install answer, and hands run_job a RunnerServices whose retries never wait. Tests call run()
// directly, or go through enqueue_job and run_next_job with a QueueServices whose run callback
// swaps in its own stop token, free-space hook or fetcher. Hooks on the library's process_list and
// on free_space mark two moments inside a job: the busy checks and the end of planning. A restart
// is modelled by resetting library_ and building a new Library on the same data folder; job_for
// makes a Job from a slug and a reason, install by default.
Job job_for(std::string slug, JobReason reason = JobReason::install) {
    Job job;
    job.slug = std::move(slug);
    job.kind.reason = reason;
    return job;
}

// True only when one log line equals the text exactly; a line that merely contains it does not
// count.
bool has_line(const std::vector<std::string>& lines, std::string_view text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Fixture of the end-to-end tests: PublishedProduct supplies the source folder, install root, data
// folder and chunk server, and this class adds a Library, stored credentials and an API client for
// that server. Tests replace library_ to model a launcher restart, so anything that holds the old
// Library must be rebuilt after that.
class Runner : public PublishedProduct {
protected:
    void SetUp() override {
        PublishedProduct::SetUp();
        // Three source files of 200,000, 150,000 and 90,000 bytes, one per target folder, each
        // from its own seed; installing them gives the 440,000-byte record size checked below.
        write_file(source_ / "Applications/Demo/Demo.exe", random_bytes(200'000, 1), true);
        write_file(source_ / "VST3/Demo.vst3/Contents/x86_64-win/Demo.vst3",
                   random_bytes(150'000, 2));
        write_file(source_ / "Support/Demo/presets.bin", random_bytes(90'000, 3));
        // Installs land under install_root_ and the records in data_dir(); every rebuild of the
        // Library below passes the same two arguments.
        library_ = std::make_unique<Library>(
            data_dir(), engine::make_install_locations(install_root_.string(), fail("x", "y")));
        // Nothing runs unless a test says so.
        library_->process_list = [](platform::ProcessDetail) { return platform::ProcessList{}; };
        // The server's account u1 gets a session whose token goes into the in-memory credential
        // store, so the runner's install-answer requests are made as that account; a missing
        // account ends SetUp at ASSERT_NE.
        const devserver::Account* owner = server_->state().account_by_id("u1");
        ASSERT_NE(owner, nullptr);
        model::Credentials session;
        session.token = server_->state().open_session(*owner);
        session.user.id = "u1";
        session.user.email = "ana@example.com";
        ASSERT_TRUE(api::store_credentials(credentials_, session));
        // The same loopback URL is passed for both of the client's URLs.
        api_.emplace(api::build_api_client(server_->url(), server_->url()));
    }

    /// Publishes the source folder as the channel's current build and serves its answer.
    model::Install release(std::string version, model::Kind kind = model::Kind::app,
                           model::Channel channel = model::Channel::stable) {
        // Each call publishes whatever the source folder holds at that moment, so tests rewrite a
        // source file between releases when the next build must differ. The fresh v7 id makes
        // every release a new build, which job_label then names an update rather than a repair.
        model::Install answer = publish(std::move(version));
        answer.kind = kind;
        answer.channel = channel;
        answer.build_id = Uuid::v7();
        answer.launch_path = "Applications/Demo/Demo.exe";
        // The answer is served as serve/installs/demo/<channel>.json, so a later release on the
        // same channel replaces what the server answers and leaves other channels' files alone. A
        // failed serialization is reported by EXPECT_TRUE and still writes an empty file, so the
        // test goes on and fails where it looks.
        auto text = publish::install_answer_json(answer);
        EXPECT_TRUE(text);
        write_file(root_ / "serve/installs/demo" / (std::string(json::spelling(channel)) + ".json"),
                   text.value_or(""));
        return answer;
    }

    // Built fresh for each job. The chunk fetcher is the fixture's, free_space is left empty (the
    // product folder's volume), retry_base is 1 ms and the retry wait returns at once, so a
    // failing chunk never makes a test wait.
    RunnerServices services() {
        return RunnerServices{{events_, *library_, *api_, credentials_},
                              fetcher_,
                              {},
                              1ms,
                              [](std::chrono::milliseconds, std::stop_token) {}};
    }

    // Runs one job directly, without the queue, so no row, snapshot or job event is made; a
    // default stop token can never be stopped.
    Result<void> run(Job job, std::stop_token stop = {}) {
        RunnerServices s = services();
        return run_job(s, job, std::move(stop));
    }

    /// The install-answer requests the release server saw.
    int answer_requests() {
        // Counts every request whose text contains /install, for any product and channel; tests
        // compare the count before and after a job to see whether the job asked the server.
        auto all = server_->state().requests();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [](const std::string& r) {
            return r.find("/install") != std::string::npos;
        }));
    }

    // Replaced by tests to model a restart of the launcher on the same data folder.
    std::unique_ptr<Library> library_;
    // Records the events the library emits as strings; take() hands them over, so tests call it
    // first to drop what earlier steps emitted.
    testing::RecordingHost events_;
    // Collects log lines; calling log_.take() before a job drops earlier lines, so the has_line
    // checks see only that job's.
    testing::LogLines log_;
    test_support::MemoryCredentialStore credentials_;
    std::optional<api::ApiClient> api_;
};

// A process-list entry: the names the process is listed under and, optionally, its program path.
// The busy checks match a DAW by name but an open application by its program path, as the
// same-name case below shows.
platform::ProcessEntry process(std::vector<std::string> names,
                               std::optional<fs::path> exe = std::nullopt) {
    return platform::ProcessEntry{std::move(names), std::move(exe)};
}

// job_label picks its wording by comparing the installed record with the job. Nothing installed
// gives install, another channel gives a channel switch, the same build id gives a format change
// or repair, and a new build on the same channel gives an update.
TEST(JobLabel, NamesWhatTheJobChanges) {
    const Uuid old_build = *read_uuid_text("0190a000-0000-7000-8000-000000000001");
    const Uuid new_build = *read_uuid_text("0190a000-0000-7000-8000-000000000002");
    model::InstalledProduct beta;
    beta.channel = model::Channel::beta;
    beta.version = "1.0.0";
    beta.build_id = old_build;
    model::InstalledProduct stable = beta;
    stable.channel = model::Channel::stable;

    struct Case {
        const char* what;
        std::optional<model::InstalledProduct> installed;
        model::Channel channel;
        Uuid build;
        std::string_view label;
    };
    // Every case labels version 2.0.0. The same-build case passes old_build on the installed
    // channel, so the label names a repair although the version differs from the record's 1.0.0.
    const Case cases[] = {
        {"first install", std::nullopt, model::Channel::internal, new_build,
         "install 2.0.0 (internal)"},
        {"channel switch", beta, model::Channel::stable, new_build,
         "switch channel beta → stable: 1.0.0 → 2.0.0"},
        {"same build", stable, model::Channel::stable, old_build,
         "change formats/repair 2.0.0 (stable)"},
        {"new build", stable, model::Channel::stable, new_build, "update 1.0.0 → 2.0.0 (stable)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(job_label(c.installed, "2.0.0", c.channel, c.build), c.label);
    }
}

// One case of the table the front-end's format list runs too (tests/cases).
struct FormatCase {
    std::string what;
    // build lists the targets the build has files for; defaults and required become the answer's
    // default_targets and required_targets.
    std::vector<InstallTarget> build, defaults, required;
    // An unset preferred means the user made no choice, while an empty list means they chose no
    // format at all; an unset installed means there is no installed record. job_targets treats
    // each of these differently.
    std::optional<std::vector<InstallTarget>> preferred, installed;
    // found are the targets already on disk; expected is the list job_targets must return, in its
    // order.
    std::vector<InstallTarget> found, expected;
};

// The whole JSON table: a description and its cases.
struct FormatTable {
    std::string about;
    std::vector<FormatCase> cases;
};

}  // namespace
}  // namespace lt::library

namespace lt::json {

// Binds each FormatCase field to the JSON key of the same name, all of them declared required, so
// from_json can read the shared table.
template <>
struct Record<library::FormatCase> {
    using T = library::FormatCase;
    static constexpr std::string_view name = "FormatCase";
    static constexpr auto fields =
        std::tuple{required("what", &T::what),           required("build", &T::build),
                   required("defaults", &T::defaults),   required("required", &T::required),
                   required("preferred", &T::preferred), required("installed", &T::installed),
                   required("found", &T::found),         required("expected", &T::expected)};
};

// The same binding for the table itself: its about text and its cases.
template <>
struct Record<library::FormatTable> {
    using T = library::FormatTable;
    static constexpr std::string_view name = "FormatTable";
    static constexpr auto fields =
        std::tuple{required("about", &T::about), required("cases", &T::cases)};
};

}  // namespace lt::json

namespace lt::library {
namespace {

// Runs job_targets over the shared table of format choices, building for each case an answer, a
// disk and a record that match the case's lists.
TEST(JobTargets, FollowTheSharedTableOfFormatChoices) {
    // A table that doesn't parse, or has no cases, fails here instead of passing with nothing
    // checked.
    auto table = json::from_json<FormatTable>(cases::format_selection_json);
    ASSERT_TRUE(table) << table.error().message;
    ASSERT_FALSE(table->cases.empty());
    for (const FormatCase& c : table->cases) {
        SCOPED_TRACE(c.what);
        // Each format of the build has one file; those found lie on disk already.
        testing::TempDir root;
        // A fresh install root for each case, so files written for one case are never found by the
        // next.
        const engine::InstallLocations where =
            engine::make_install_locations(root.path().string(), fail("x", "y"));
        // Each target's one file is <target name>/P/file, the same relative path in the manifest
        // and under the install root, so a file written for a found target lies exactly where
        // job_targets looks.
        auto file_of = [](InstallTarget target) {
            return std::string(engine::target_name(target)) + "/P/file";
        };
        model::Install answer;
        for (InstallTarget target : c.build) {
            model::FileEntry entry;
            entry.path = file_of(target);
            answer.manifest.files.push_back(std::move(entry));
        }
        // Only the found targets get a file on disk; the build's other targets exist only in the
        // manifest.
        for (InstallTarget target : c.found)
            testing::write_text(root.path() / file_of(target), "x");
        answer.default_targets = c.defaults;
        answer.required_targets = c.required;
        model::Prefs prefs;
        prefs.targets = c.preferred;
        // A record is made only when the case has installed targets, an empty list included; no
        // record stands for nothing installed.
        std::optional<model::InstalledProduct> installed;
        if (c.installed) {
            installed.emplace();
            installed->targets = *c.installed;
        }
        EXPECT_EQ(job_targets(answer, where, prefs, installed), c.expected);
        // The launcher also looks at the disk for an installed product whose record names no
        // formats (the page has no detection for installed products to show).
        if (c.installed && c.installed->empty() && !c.preferred) {
            // Putting the build's first target on disk must make it the first target chosen, so a
            // record with an empty target list falls back to what lies on disk.
            testing::write_text(root.path() / file_of(c.build.front()), "x");
            auto with_disk = job_targets(answer, where, prefs, installed);
            EXPECT_EQ(with_disk.front(), c.build.front());
        }
    }
}

// Installs 1.0.0 and checks every part of the record, then updates to 2.0.0 over a record
// backdated by a day, to show that installed_at keeps the first install time.
TEST_F(Runner, InstallThenUpdateRecordsTheProductAndKeepsTheFirstInstallTime) {
    model::Install v1 = release("1.0.0");
    // A detected entry for the product before the install; the install must remove it, since the
    // product is then recorded as installed.
    state_of(*library_).detected.with([](auto& d) { d["demo"] = model::DetectedProduct{}; });
    // Whole seconds since the epoch, taken before the job; installed_at must be at least this.
    auto before =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());

    ASSERT_TRUE(run(job_for("demo")));
    EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
    auto record = library_->installed().get("demo");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->version, "1.0.0");
    EXPECT_EQ(record->build_id, v1.build_id);
    // 440,000 = 200,000 + 150,000 + 90,000, the sizes of the three source files.
    EXPECT_EQ(record->size, 440'000u);
    EXPECT_EQ(record->launch_path, "Applications/Demo/Demo.exe");
    // The targets come in the fixed order Applications, VST3, Support, the same order the log line
    // below lists.
    EXPECT_EQ(record->targets, (std::vector<InstallTarget>{T::applications, T::vst3, T::support}));
    EXPECT_EQ(record->locations, (std::vector<fs::path>{install_root_ / "Applications/Demo",
                                                        install_root_ / "Support/Demo",
                                                        install_root_ / "VST3/Demo.vst3"}));
    EXPECT_GE(record->installed_at, before);
    EXPECT_TRUE(state_of(*library_).detected.with([](auto& d) { return d.empty(); }));
    EXPECT_NE(testing::read_text(data_dir() / "installed.json").find("\"1.0.0\""),
              std::string::npos);
    EXPECT_TRUE(has_line(log_.take(),
                         "INFO library: demo: install 1.0.0 (stable) [Applications, "
                         "VST3, Support]"));

    // A record a day older shows the first install time is kept.
    record->installed_at -= 86'400;
    // Writes the backdated record back; 86,400 s is one day, and the update must keep this earlier
    // time.
    ASSERT_TRUE(library_->installed().put("demo", *record));
    // Only presets.bin changes, so 2.0.0 is a new build whose other files match 1.0.0.
    write_file(source_ / "Support/Demo/presets.bin", random_bytes(90'000, 4));
    model::Install v2 = release("2.0.0");
    // auto_update installs like an install job; with a record of 1.0.0, the log names it an update
    // 1.0.0 → 2.0.0.
    ASSERT_TRUE(run(job_for("demo", JobReason::auto_update)));
    EXPECT_EQ(installed(), engine::testing_support::expected_tree(v2.manifest));
    auto updated = library_->installed().get("demo");
    EXPECT_EQ(updated->version, "2.0.0");
    EXPECT_EQ(updated->installed_at, record->installed_at);
    auto lines = log_.take();
    EXPECT_TRUE(has_line(lines,
                         "INFO library: demo: update 1.0.0 → 2.0.0 (stable) [Applications, "
                         "VST3, Support]"))
        << ::testing::PrintToString(lines);
}

// A job that carries its install answer installs it without a single install-answer request, as an
// update before launch does with the answer it fetched.
TEST_F(Runner, ACarriedAnswerIsInstalledWithoutAskingTheServer) {
    Job job = job_for("demo", JobReason::update_before_launch);
    job.install = release("1.0.0");
    ASSERT_TRUE(run(job));
    EXPECT_EQ(answer_requests(), 0);
    EXPECT_EQ(library_->installed().get("demo")->version, "1.0.0");
}

// The carried answer is for beta but the prefs say stable, so the runner drops the answer and asks
// the server once. It then installs the stable 1.0.0, which stable.json still serves because the
// beta release rewrote only beta.json.
TEST_F(Runner, ACarriedAnswerOfAChannelTheUserHasLeftSinceIsNotInstalled) {
    model::Install stable = release("1.0.0");
    // Changed before the beta release, so the beta build differs from the stable one.
    write_file(source_ / "Support/Demo/presets.bin", random_bytes(90'000, 9));
    // Fetched before launch while the product was on beta; then the user chose stable again.
    Job job = job_for("demo", JobReason::update_before_launch);
    job.install = release("2.0.0-beta.1", model::Kind::app, model::Channel::beta);
    ASSERT_TRUE(library_->prefs().put("demo", model::Prefs{model::Channel::stable, {}, {}}));
    ASSERT_TRUE(run(job));
    EXPECT_EQ(answer_requests(), 1);
    EXPECT_EQ(library_->installed().get("demo")->version, "1.0.0");
    EXPECT_EQ(installed(), engine::testing_support::expected_tree(stable.manifest));
}

// Every slug that is not a plain folder name is refused with bad_product: a slash of either kind,
// a leading slash, a dot-dot and the empty slug.
TEST_F(Runner, UnsafeSlugsFailBeforeAnyRequest) {
    for (std::string slug : {"a/b", "..", "", "x\\y", "/demo"}) {
        SCOPED_TRACE(slug);
        auto outcome = run(job_for(slug));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), (Error{"bad_product", "invalid product id"}));
    }
    // Not one request reached the server across all five jobs.
    EXPECT_TRUE(server_->state().requests().empty());
}

// installed.json of a newer launcher's format can't take what a job did: no job changes anything
// then, nor asks the server.
TEST_F(Runner, NoJobRunsWhileInstalledJsonIsOfANewerFormat) {
    // Publishing first shows that the refusal is not for lack of an answer on the server.
    release("1.0.0");
    write_file(data_dir() / "installed.json", R"({"version": 2})");
    // A new Library reads the newer-format installed.json as it opens; the job then fails with
    // records_newer before any request or install.
    library_ = std::make_unique<Library>(
        data_dir(), engine::make_install_locations(install_root_.string(), fail("x", "y")));
    auto outcome = run(job_for("demo"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "records_newer");
    EXPECT_TRUE(installed().empty());
    EXPECT_EQ(answer_requests(), 0);
    // The file keeps its exact bytes, so the runner never rewrote it.
    EXPECT_EQ(testing::read_text(data_dir() / "installed.json"), R"({"version": 2})");
}

// After an install, a verify of untouched files finds every file intact and fetches neither an
// install answer nor a chunk.
TEST_F(Runner, VerifyOfAnIntactProductAsksNothing) {
    release("1.0.0");
    ASSERT_TRUE(run(job_for("demo")));
    const int asked = answer_requests();
    // Clears the chunk store's record of served chunks, so served() then shows only what the
    // verify fetched.
    forget_served();
    log_.take();

    ASSERT_TRUE(run(job_for("demo", JobReason::verify)));
    EXPECT_EQ(answer_requests(), asked);
    EXPECT_TRUE(served().empty());
    EXPECT_TRUE(
        has_line(log_.take(), "INFO library: demo: verify found every installed file intact"));
}

// Damages one installed file with same-length bytes and deletes another. The verify must repair
// exactly those two, fetch only their chunks, and leave the inode of the third file as it was.
TEST_F(Runner, VerifyRepairsOnlyTheDamagedFiles) {
    model::Install v1 = release("1.0.0");
    ASSERT_TRUE(run(job_for("demo")));
    forget_served();
    log_.take();
    // Same size, other bytes: only a hash tells.
    write_file(install_root_ / "Applications/Demo/Demo.exe", random_bytes(200'000, 9), true);
    fs::remove(install_root_ / "Support/Demo/presets.bin");
    // The inode of the untouched plug-in file before the verify; an equal inode afterwards means
    // the repair never replaced that file.
    struct stat untouched_before {};
    ASSERT_EQ(::stat((install_root_ / "VST3/Demo.vst3/Contents/x86_64-win/Demo.vst3").c_str(),
                     &untouched_before),
              0);

    ASSERT_TRUE(run(job_for("demo", JobReason::verify)));
    EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
    auto lines = log_.take();
    EXPECT_TRUE(has_line(lines,
                         "INFO library: demo: verify found 2 damaged or missing files; "
                         "repairing"))
        << ::testing::PrintToString(lines);
    // Only the chunks of the two damaged files came from the store.
    std::set<std::string> expected_chunks;
    // Only the files under Applications/ and Support/ were damaged, so only their chunk ids may be
    // served; the sets ignore chunk ids shared between files and how often each was served.
    for (const auto& file : v1.manifest.files)
        if (file.path.starts_with("Applications/") || file.path.starts_with("Support/"))
            for (const auto& chunk : file.chunks) expected_chunks.insert(chunk.id);
    std::set<std::string> fetched;
    for (const auto& [id, count] : served()) fetched.insert(id);
    EXPECT_EQ(fetched, expected_chunks);
    struct stat untouched_after {};
    ASSERT_EQ(::stat((install_root_ / "VST3/Demo.vst3/Contents/x86_64-win/Demo.vst3").c_str(),
                     &untouched_after),
              0);
    EXPECT_EQ(untouched_after.st_ino, untouched_before.st_ino);

    // Something else at the name of the record of what a verify found stops every verify: the
    // error names it.
    const fs::path in_the_way = product_dir() / engine::damaged_file_name;
    fs::create_directories(in_the_way / "x");
    auto refused = run(job_for("demo", JobReason::verify));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(in_the_way.string()), std::string::npos)
        << refused.error().message;
}

// A shared file holding what another product of this account lists (an older launcher let its
// install write there) is damaged for this one: verify never takes that content as its own. The
// repair puts this product's back, which then stands for both.
TEST_F(Runner, VerifyNeverTakesAnotherProductsContentAsItsOwn) {
    // Another product's stored manifest lists the shared path with another hash, and the disk
    // holds that product's content. Demo's verify counts the file as damaged and restores its own
    // bytes, and the other product's stored entry is moved to demo's hash too.
    const model::Install v1 = release("1.0.0");
    ASSERT_TRUE(run(job_for("demo")));
    const std::string shared = "Support/Demo/presets.bin";
    const model::FileEntry ours = *engine::testing_support::find_file_entry(v1.manifest, shared);
    const std::string content = random_bytes(90'000, 7);
    model::FileEntry theirs = ours;
    // theirs differs from ours only in its hash, the hash of the 90,000 random bytes written
    // below.
    theirs.hash = blake3_hex(as_bytes(content));
    const fs::path reedbank = data_dir() / "products" / "reedbank";
    fs::create_directories(reedbank);
    // The other product gets a stored manifest and an installed record, so it counts as installed
    // for the shared-file rules.
    ASSERT_TRUE(engine::write_stored_manifest(reedbank, {1, {theirs}}));
    ASSERT_TRUE(
        library_->installed().put("reedbank", testing::installed_record("reedbank", "Reedbank")));
    write_file(install_root_ / shared, content);
    log_.take();

    ASSERT_TRUE(run(job_for("demo", JobReason::verify)));
    auto lines = log_.take();
    EXPECT_TRUE(has_line(lines,
                         "INFO library: demo: verify found 1 damaged or missing files; "
                         "repairing"))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
    EXPECT_EQ(engine::read_stored_manifest(product_dir()), v1.manifest);
    // The other product's entry now equals demo's: the repaired file stands for both products.
    EXPECT_EQ(engine::read_stored_manifest(reedbank)->files, std::vector<model::FileEntry>{ours});
}

// Marram's beta moved a file Demo shares with it, and Demo's record followed. While Marram lists
// that content it stands for Demo too; once Marram is gone it is no build's of Demo: verify
// finds it damaged and the repair puts Demo's own back.
TEST_F(Runner, VerifyRepairsASharedFileWhoseContentNoProductListsAnyMore) {
    // Here demo's stored record follows the other product's content, so the verify finds the file
    // intact while that product lists it. Once that product's record and folder are gone, nothing
    // lists the content, and the next verify repairs the file to demo's bytes.
    const model::Install v1 = release("1.0.0");
    ASSERT_TRUE(run(job_for("demo")));
    const std::string shared = "Support/Demo/presets.bin";
    const std::string content = random_bytes(90'000, 7);
    model::FileEntry theirs = *engine::testing_support::find_file_entry(v1.manifest, shared);
    theirs.hash = blake3_hex(as_bytes(content));
    const fs::path marram = data_dir() / "products" / "marram";
    fs::create_directories(marram);
    ASSERT_TRUE(engine::write_stored_manifest(marram, {1, {theirs}}));
    ASSERT_TRUE(library_->installed().put("marram", testing::installed_record("marram", "Marram")));
    write_file(install_root_ / shared, content);
    // follow_shared_records, run as for the other product, moves demo's record of the shared path
    // to the other hash and returns an empty result; the next assertion checks the moved hash.
    ASSERT_TRUE(engine::follow_shared_records({1, {theirs}}, std::vector{shared},
                                              product_context(*library_, "marram"),
                                              claimed_by_others(*library_, "marram"))
                    .empty());
    ASSERT_EQ(engine::testing_support::find_file_entry(*engine::read_stored_manifest(product_dir()),
                                                       shared)
                  ->hash,
              theirs.hash);
    log_.take();

    ASSERT_TRUE(run(job_for("demo", JobReason::verify)));
    EXPECT_TRUE(
        has_line(log_.take(), "INFO library: demo: verify found every installed file intact"));
    // The verify left the other product's content in place.
    EXPECT_EQ(test_support::read_text(install_root_ / shared), content);

    // Marram uninstalled, as its uninstall leaves what Demo lists.
    ASSERT_TRUE(library_->installed().remove("marram"));
    fs::remove_all(marram);
    ASSERT_TRUE(run(job_for("demo", JobReason::verify)));
    auto lines = log_.take();
    EXPECT_TRUE(has_line(lines,
                         "INFO library: demo: verify found 1 damaged or missing files; "
                         "repairing"))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
    EXPECT_EQ(engine::read_stored_manifest(product_dir()), v1.manifest);
}

// Verify looks at the shortcuts and the Apps & features entry too (an older launcher's intent
// may have had none to write): one that was lost is written again, the files left alone.
TEST_F(Runner, VerifyPutsBackALostShortcutOrEntry) {
    // This layout makes the install write a machine-wide Apps & features entry and Start Menu
    // shortcuts under the install root.
    layout_ = test_support::demo_machine_layout();
    release("1.0.0");
    ASSERT_TRUE(run(job_for("demo")));
    const fs::path entry = install_root_ / "Registry/HKLM/FernhollowDemo.json";
    const fs::path shortcuts = install_root_ / "Shortcuts/machine/StartMenu";
    ASSERT_TRUE(fs::is_regular_file(entry));
    ASSERT_FALSE(fs::is_empty(shortcuts));
    const std::string entry_text = testing::read_text(entry);
    fs::path shortcut;
    // Takes the last regular file the walk yields as the shortcut to compare; any one will do,
    // since each case's verify restores them all.
    for (const auto& item : fs::recursive_directory_iterator(shortcuts))
        if (item.is_regular_file())
            shortcut = item.path();
    ASSERT_FALSE(shortcut.empty());
    const std::string shortcut_text = testing::read_text(shortcut);
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"entry gone", [&] { fs::remove(entry); }},
        {"shortcuts gone", [&] { fs::remove_all(shortcuts); }},
        // Another product's plan pointed it at its own program: there, but not this product's.
        {"shortcut starts another program",
         [&] {
             std::string other = shortcut_text;
             // 8 is the length of Demo.exe; the shortcut keeps its place and name but starts
             // another program.
             other.replace(other.find("Demo.exe"), 8, "Evil.exe");
             write_file(shortcut, other);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken for each case before its damage, so the check after the verify shows the installed
        // files as they were.
        const std::map<std::string, std::string> before = installed();
        c.damage();
        forget_served();
        log_.take();
        ASSERT_TRUE(run(job_for("demo", JobReason::verify)));
        EXPECT_TRUE(has_line(log_.take(),
                             "INFO library: demo: verify found a shortcut or the Apps & features "
                             "entry missing; repairing"));
        EXPECT_EQ(testing::read_text(entry), entry_text);
        EXPECT_EQ(testing::read_text(shortcut), shortcut_text);
        EXPECT_EQ(installed(), before);
        EXPECT_TRUE(served().empty());
    }
    // Now all is there: the next verify says so.
    log_.take();
    ASSERT_TRUE(run(job_for("demo", JobReason::verify)));
    EXPECT_TRUE(
        has_line(log_.take(), "INFO library: demo: verify found every installed file intact"));
}

// A stored manifest that doesn't read, that names a file outside the install folders, or that is
// gone with the product's folder (a power cut can take a folder that never reached the disk),
// says nothing about what is installed: every file is checked against the build.
TEST_F(Runner, VerifyWithAnUnreadableOrUnsafeManifestChecksEveryFile) {
    // Three stored manifests that tell nothing: truncated JSON, one whose path for presets.bin
    // climbs out of the install root, and none at all. Each time the verify falls back to hashing
    // every file and repairs only presets.bin.
    model::Install v1 = release("1.0.0");
    ASSERT_TRUE(run(job_for("demo")));
    // The same bytes as an installed file, outside every install folder.
    const model::FileEntry& kept =
        *engine::testing_support::find_file_entry(v1.manifest, "Support/Demo/presets.bin");
    // outside.bin is a copy of the installed presets.bin beside the install root. A verify that
    // followed the climbing path would find matching bytes there and call the damaged file intact.
    const fs::path outside = install_root_.parent_path() / "outside.bin";
    ASSERT_TRUE(fs::copy_file(install_root_ / kept.path, outside));
    model::Manifest climbing = v1.manifest;
    for (model::FileEntry& file : climbing.files)
        if (file.path == kept.path)
            file.path = "Support/../../" + outside.filename().string();
    std::string climbing_text;
    model::serialize_manifest(climbing_text, climbing);

    // A truncated JSON text, the climbing manifest, and no stored text, which stands for the
    // product folder being gone.
    for (const std::optional<std::string>& stored :
         {std::optional<std::string>("{\"format\": 1, \"files\": ["), std::optional(climbing_text),
          std::optional<std::string>()}) {
        // Traces the first 20 characters of the stored text, or says that the folder was removed.
        SCOPED_TRACE(stored ? stored->substr(0, 20) : "no product folder");
        forget_served();
        log_.take();
        if (stored)
            write_file(product_dir() / "manifest.json", *stored);
        else
            fs::remove_all(product_dir());
        // Same length, other bytes, written after the stored manifest so that each case damages
        // presets.bin afresh.
        write_file(install_root_ / kept.path, random_bytes(90'000, 9));

        ASSERT_TRUE(run(job_for("demo", JobReason::verify)));
        EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
        // The verify also wrote the build's manifest back as the stored one.
        EXPECT_EQ(engine::read_stored_manifest(product_dir()), v1.manifest);
        EXPECT_TRUE(has_line(log_.take(),
                             "INFO library: demo: verify couldn't read the stored "
                             "manifest; checking every file"));
        // The intact files were hashed and kept; only the changed one was fetched again.
        std::set<std::string> expected_chunks;
        for (const auto& chunk : kept.chunks) expected_chunks.insert(chunk.id);
        std::set<std::string> fetched;
        for (const auto& [id, count] : served()) fetched.insert(id);
        EXPECT_EQ(fetched, expected_chunks);
    }
}

// An installed plug-in is refused while a DAW process runs, even one listed only under a name the
// kernel shortened, but a plug-in with nothing installed is not. An application is refused only
// when a process runs from its installed program path. A refusal leaves 1.0.0 recorded.
TEST_F(Runner, BusyProductsAreRefused) {
    const fs::path program = install_root_ / "Applications/Demo/Demo.exe";
    struct Case {
        const char* what;
        model::Kind kind;
        bool installed_first;
        platform::ProcessList running;
        std::optional<Error> refusal;
    };
    const Case cases[] = {
        {"installed plug-in while a DAW runs (a name longer than the kernel keeps)",
         model::Kind::plugin,
         true,
         {process({"BitwigAudioEngine-X64", "BitwigAudioEng"})},
         Error{"daw_running",
               "Quit Bitwig Studio first: Demo can't be updated while a DAW may have it "
               "loaded."}},
        {"new plug-in while a DAW runs",
         model::Kind::plugin,
         false,
         {process({"reaper"})},
         std::nullopt},
        {"open application",
         model::Kind::app,
         true,
         {process({"Demo.exe"}, program)},
         Error{"app_running", "Quit Demo before updating it."}},
        {"another program of the same name",
         model::Kind::app,
         true,
         {process({"Demo.exe"}, install_root_ / "Applications/Other/Demo.exe")},
         std::nullopt},
        {"application not installed yet",
         model::Kind::app,
         false,
         {process({"Demo.exe"}, program)},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        library_.reset();  // its trash may still be emptying the data folder
        // Each case starts from empty install and data folders, with nothing running during its
        // first install.
        fs::remove_all(install_root_);
        fs::remove_all(data_dir());
        library_ = std::make_unique<Library>(
            data_dir(), engine::make_install_locations(install_root_.string(), fail("x", "y")));
        library_->process_list = [](platform::ProcessDetail) { return platform::ProcessList{}; };
        release("1.0.0", c.kind);
        // In cases marked installed_first, 1.0.0 is installed with nothing running, so the busy
        // check then meets an installed product.
        if (c.installed_first) {
            ASSERT_TRUE(run(job_for("demo")));
        }
        release("2.0.0", c.kind);
        // Only the 2.0.0 job sees the case's processes; c is captured by reference and stays
        // valid, since the job runs within this iteration.
        library_->process_list = [&](platform::ProcessDetail) { return c.running; };

        auto outcome = run(job_for("demo"));
        // A refusal must keep the record at 1.0.0; only cases with installed_first have a refusal,
        // so there is always a record to read.
        if (c.refusal) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), *c.refusal);
            EXPECT_EQ(library_->installed().get("demo")->version, "1.0.0");
        } else {
            ASSERT_TRUE(outcome) << outcome.error().message;
            EXPECT_EQ(library_->installed().get("demo")->version, "2.0.0");
        }
    }
}

// A process list that fails with an error is taken as nothing running, so the plug-in update goes
// ahead.
TEST_F(Runner, AProcessListThatCannotBeTakenDoesNotBlockTheInstall) {
    release("1.0.0", model::Kind::plugin);
    ASSERT_TRUE(run(job_for("demo")));
    release("2.0.0", model::Kind::plugin);
    library_->process_list = [](platform::ProcessDetail) -> Result<platform::ProcessList> {
        return fail("io", "Permission denied");
    };
    ASSERT_TRUE(run(job_for("demo")));
    EXPECT_EQ(library_->installed().get("demo")->version, "2.0.0");
}

// The first busy check passes because nothing has been served yet; once a chunk is served, the
// check before the apply sees a DAW and refuses. The downloaded update is kept, so the retry
// fetches no chunk and still installs 2.0.0.
TEST_F(Runner, ADawStartedDuringTheDownloadStopsTheApplyAndTheRetryDownloadsNothing) {
    model::Install v1 = release("1.0.0", model::Kind::plugin);
    ASSERT_TRUE(run(job_for("demo")));
    write_file(source_ / "VST3/Demo.vst3/Contents/x86_64-win/Demo.vst3", random_bytes(150'000, 5));
    model::Install v2 = release("2.0.0", model::Kind::plugin);
    forget_served();

    // The DAW starts once the first chunk of the update has been served.
    std::atomic<bool> daw_quit = false;
    // Always lists a harmless process, and adds the DAW once served() is non-empty, which only the
    // download makes true; daw_quit takes the DAW away for the retry.
    library_->process_list = [&](platform::ProcessDetail) {
        platform::ProcessList list{process({"bash"})};
        if (!served().empty() && !daw_quit)
            list.push_back(process({"reaper64.exe"}));
        return list;
    };
    auto refused = run(job_for("demo", JobReason::auto_update));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (Error{"daw_running",
                     "Quit Reaper first: Demo can't be updated while a DAW may have it loaded."}));
    // Chunks were served before the refusal, yet the installed tree and the record are still
    // 1.0.0.
    EXPECT_FALSE(served().empty());
    EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
    EXPECT_EQ(library_->installed().get("demo")->version, "1.0.0");

    daw_quit = true;
    forget_served();
    ASSERT_TRUE(run(job_for("demo", JobReason::auto_update)));
    // Nothing was served: the retry used the download that was kept.
    EXPECT_TRUE(served().empty());
    EXPECT_EQ(installed(), engine::testing_support::expected_tree(v2.manifest));
    EXPECT_EQ(library_->installed().get("demo")->version, "2.0.0");
}

// Resume and Retry (an install asked for on a paused or failed row) carry on a repair: the job
// stays a repair, and the files its verify found damaged are written whatever their length,
// also after a restart of the launcher in between.
TEST_F(Runner, AStoppedRepairIsCarriedOnByResumeOrRetry) {
    // Four cases cross a pause or a DAW refusal with a restart or none. Each stops a repair after
    // its verify, then an install job, as Resume or Retry makes, carries it on. Its log names a
    // verify, and the damaged file is rewritten although its length is right.
    struct Case {
        const char* what;
        bool daw;  // fails for a running DAW; else a pause comes
        bool restart;
        Error stop;
    };
    const Error daw{"daw_running",
                    "Quit Reaper first: Demo can't be updated while a DAW may have it loaded."};
    // engine::paused_error() is what a pause ends with; the DAW cases end with the daw_running
    // message.
    const Case cases[] = {{"paused", false, false, engine::paused_error()},
                          {"failed for a DAW", true, false, daw},
                          {"paused, then a restart", false, true, engine::paused_error()},
                          {"failed, then a restart", true, true, daw}};
    const fs::path damaged = install_root_ / "Applications/Demo/Demo.exe";
    model::Install v1 = release("1.0.0", model::Kind::plugin);
    ASSERT_TRUE(run(job_for("demo")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Same length, other bytes: only a hash tells.
        write_file(damaged, random_bytes(200'000, 9), true);
        std::stop_source pause;
        bool quit = false;
        // The busy checks are the first call after the verify. A pause case requests the stop
        // there, and a DAW case lists a DAW until quit is set.
        library_->process_list = [&](platform::ProcessDetail) {
            // The busy checks come once the verify is done: the moment to stop.
            if (!c.daw)
                pause.request_stop();
            return platform::ProcessList{process({c.daw && !quit ? "reaper" : "bash"})};
        };
        // The queue's own token is ignored: the job runs on pause's token, so the process-list
        // hook can pause it.
        QueueServices queue{events_,
                            [&](Job& job, std::stop_token) {
                                RunnerServices s = services();
                                return run_job(s, job, pause.get_token());
                            },
                            [](std::string_view) -> Result<void> { return {}; }};
        enqueue_job(*library_, job_for("demo", JobReason::verify));
        ASSERT_TRUE(run_next_job(*library_, queue));
        // A paused row has no error; a failed row keeps the DAW message and is not paused.
        model::DownloadEntry row = download_rows(*library_).at("demo");
        EXPECT_EQ(row.paused, !c.daw);
        EXPECT_EQ(row.error, c.daw ? std::optional(c.stop.message) : std::nullopt);

        // A new Library on the same data folder reads back the same row.
        if (c.restart) {
            library_.reset();
            library_ = std::make_unique<Library>(
                data_dir(), engine::make_install_locations(install_root_.string(), fail("x", "y")));
            EXPECT_EQ(download_rows(*library_).at("demo"), row);
        }
        quit = true;
        library_->process_list = [](platform::ProcessDetail) {
            return platform::ProcessList{process({"bash"})};
        };
        // A fresh stop_source replaces the stopped one, so the carried job does not start out
        // already stopped.
        pause = {};
        log_.take();
        enqueue_job(*library_, job_for("demo"));  // Resume, Retry
        ASSERT_TRUE(run_next_job(*library_, queue));
        // The row goes once the job succeeds.
        EXPECT_TRUE(download_rows(*library_).empty());
        EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
        EXPECT_TRUE(has_line(log_.take(), "INFO library: demo: verify started"));
    }
}

// A repair carried on from a record naming files the build doesn't have (left from another
// build, or edited by hand) repairs only the build's files among them, and says how many; with
// none of them, it verifies again rather than tell of a repair that wrote nothing.
TEST_F(Runner, ARepairCarriedOnRepairsOnlyTheBuildsFilesItsRecordNames) {
    // A repair resumed from a damaged-files record. When none of the named files is in the build,
    // the runner verifies every file again (checked equals the file count, nothing repaired). When
    // one is, it repairs just that file with no verify (checked unset, one repaired). Either way
    // the record is removed.
    struct Case {
        const char* what;
        std::vector<std::string> named;
        bool damage;  // the build's file named is damaged on disk
        std::optional<std::size_t> checked;
        std::size_t repaired;
    };
    model::Install v1 = release("1.0.0", model::Kind::plugin);
    ASSERT_TRUE(run(job_for("demo")));
    const std::size_t files = v1.manifest.files.size();
    const Case cases[] = {
        {"no file of the build", {"Support/Demo/gone.bin", "VST3/Other.vst3"}, false, files, 0},
        {"one file of the build among others",
         {"Support/Demo/gone.bin", "Applications/Demo/Demo.exe"},
         true,
         std::nullopt,
         1},
    };
    const fs::path damaged = install_root_ / "Applications/Demo/Demo.exe";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.damage)
            write_file(damaged, random_bytes(200'000, 9), true);
        // Writes the record a verify would have left, naming the case's files.
        ASSERT_TRUE(engine::write_damaged(product_dir(), model::Damaged{c.named, false}));
        Job job = job_for("demo", JobReason::verify);
        job.kind.verified = true;  // Resume of a repair whose verify ran
        RunnerServices s = services();
        ASSERT_TRUE(run_job(s, job, {}));
        // job.found holds what this job counted; checked stays unset when no verify ran.
        ASSERT_TRUE(job.found);
        EXPECT_EQ(job.found->checked, c.checked);
        EXPECT_EQ(job.found->damaged, c.repaired);
        EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
        EXPECT_FALSE(fs::exists(product_dir() / engine::damaged_file_name));
    }
}

// A manifest.json of a newer format is kept as that version wrote it: verify says to update,
// and neither repairs nor rewrites it.
TEST_F(Runner, VerifyKeepsAManifestOfANewerFormat) {
    // Sets the stored manifest's format to 2. The verify refuses with records_newer and a message
    // naming the file and its format, and it leaves the file as written.
    release("1.0.0", model::Kind::plugin);
    ASSERT_TRUE(run(job_for("demo")));
    const fs::path manifest = product_dir() / engine::manifest_file_name;
    std::string text = test_support::read_text(manifest);
    const std::size_t format = text.find(R"("format":1)");
    ASSERT_NE(format, std::string::npos) << text;
    // 10 is the length of "format":1, which "format":2 replaces with the same length.
    text.replace(format, 10, R"("format":2)");
    write_file(manifest, text);
    auto verified = run(job_for("demo", JobReason::verify));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().code, "records_newer");
    EXPECT_EQ(verified.error().message, "Demo was installed by a newer version of Loomtide (" +
                                            manifest.string() +
                                            " is of format 2); update Loomtide to verify it.");
    EXPECT_EQ(test_support::read_text(manifest), text);
}

// A repair that failed and was given up (its row cancelled): the next install of any kind, here
// an update that leaves the damaged file's content as it was, writes that file all the same,
// though its length is right.
TEST_F(Runner, AFileTheLastVerifyFoundDamagedIsWrittenByTheNextUpdate) {
    // A verify stopped by a DAW leaves its damaged-files record. The next update rewrites Demo.exe
    // although its content and length are unchanged between the builds, and it removes the record;
    // a later verify then finds everything intact.
    release("1.0.0", model::Kind::plugin);
    ASSERT_TRUE(run(job_for("demo")));
    const fs::path damaged = install_root_ / "Applications/Demo/Demo.exe";
    write_file(damaged, random_bytes(200'000, 9), true);
    // A DAW runs, so the repair is refused at its busy check after the verify has recorded the
    // damage.
    library_->process_list = [](platform::ProcessDetail) {
        return platform::ProcessList{process({"reaper"})};
    };
    auto stopped = run(job_for("demo", JobReason::verify));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, "daw_running");

    library_->process_list = [](platform::ProcessDetail) { return platform::ProcessList{}; };
    // Only presets.bin changes in 2.0.0 and Demo.exe stays as in 1.0.0, so it is the damaged-files
    // record that makes the update write the damaged Demo.exe.
    write_file(source_ / "Support/Demo/presets.bin", random_bytes(90'000, 4));
    model::Install v2 = release("2.0.0", model::Kind::plugin);
    ASSERT_TRUE(run(job_for("demo", JobReason::auto_update)));
    EXPECT_EQ(installed(), engine::testing_support::expected_tree(v2.manifest));
    EXPECT_FALSE(fs::exists(product_dir() / engine::damaged_file_name));
    log_.take();
    ASSERT_TRUE(run(job_for("demo", JobReason::verify)));
    EXPECT_TRUE(
        has_line(log_.take(), "INFO library: demo: verify found every installed file intact"));
}

// Pauses the job as its first chunk is asked for, having kept what jobs.json held at that
// moment: what a kill during the download would have left of it.
class PausingFetcher final : public engine::ChunkFetcher {
public:
    // Wraps the fixture's fetcher and keeps only a reference to it, so real must outlive this
    // object.
    PausingFetcher(const engine::ChunkFetcher& real, fs::path jobs_file)
        : real_(real), jobs_file_(std::move(jobs_file)) {}
    // Both fetch paths pause once before passing the request on, so the first chunk request of
    // either kind takes the jobs.json snapshot and stops the job; the request itself still goes to
    // the real fetcher.
    Result<engine::FetchedBody> get(const std::string& url, std::size_t max_body,
                                    std::chrono::milliseconds stall, std::stop_token stop,
                                    std::string buffer) const override {
        stop_once();
        return real_.get(url, max_body, stall, std::move(stop), std::move(buffer));
    }
    Result<int> get_streamed(const std::string& url, std::size_t max_body,
                             std::chrono::milliseconds stall, std::stop_token stop,
                             const engine::ChunkSink& sink) const override {
        stop_once();
        return real_.get_streamed(url, max_body, stall, std::move(stop), sink);
    }
    // Status errors come from the real fetcher unchanged.
    Error status_error(int status) const override { return real_.status_error(status); }

    // The stop source the test hands to run_job; stop_once requests its stop.
    std::stop_source pause;
    // Holds jobs.json as it was at the first chunk request. Once it holds any value, even an empty
    // one, no later request pauses, and the test uses this to turn pausing off.
    mutable std::optional<std::string> at_stop;

private:
    // The lock makes the check and the set one step if chunk requests overlap, so only the first
    // request takes the snapshot. 1 << 20 is 1,048,576; a failed read is kept as an empty string
    // and still marks the pause as done.
    void stop_once() const {
        std::lock_guard lock(mutex_);
        if (at_stop)
            return;
        at_stop = read_small_file(jobs_file_, 1 << 20).value_or("");
        pause.request_stop();
    }

    const engine::ChunkFetcher& real_;
    fs::path jobs_file_;
    mutable std::mutex mutex_;
};

// Once a repair's verify has recorded what it found, jobs.json says so for the running job too:
// killed during its download, the repair's Resume after the restart carries it on without
// verifying every file again.
TEST_F(Runner, ARunningRepairsRecordFollowsItsVerify) {
    // A repair killed during its download. The jobs.json snapshot taken at the first chunk request
    // must already mark the job as a verify whose verify ran, so the Resume after a restart from
    // that file carries on the repair without a new verify.
    model::Install v1 = release("1.0.0", model::Kind::plugin);
    ASSERT_TRUE(run(job_for("demo")));
    write_file(install_root_ / "Applications/Demo/Demo.exe", random_bytes(200'000, 9), true);
    const fs::path jobs_file = data_dir() / "jobs.json";
    PausingFetcher killed(fetcher_, jobs_file);
    QueueServices queue{events_,
                        [&](Job& job, std::stop_token) {
                            RunnerServices s{{events_, *library_, *api_, credentials_},
                                             killed,
                                             {},
                                             1ms,
                                             [](std::chrono::milliseconds, std::stop_token) {}};
                            // The job's stop token is the fetcher's pause, so the first chunk
                            // request ends the job as paused.
                            return run_job(s, job, killed.pause.get_token());
                        },
                        [](std::string_view) -> Result<void> { return {}; }};
    enqueue_job(*library_, job_for("demo", JobReason::verify));
    ASSERT_TRUE(run_next_job(*library_, queue));
    ASSERT_TRUE(killed.at_stop);
    std::vector<JobRecord> during =
        parse_job_records(*killed.at_stop).value_or(std::vector<JobRecord>{});
    ASSERT_EQ(during.size(), 1u) << *killed.at_stop;
    // JobKind{verify, true}: a verify job marked as verified.
    EXPECT_EQ(during[0].kind, (JobKind{JobReason::verify, true}));

    // The launcher is killed there: the next one starts from that jobs.json.
    write_file(jobs_file, *killed.at_stop);
    library_.reset();
    library_ = std::make_unique<Library>(
        data_dir(), engine::make_install_locations(install_root_.string(), fail("x", "y")));
    library_->process_list = [](platform::ProcessDetail) { return platform::ProcessList{}; };
    ASSERT_TRUE(download_rows(*library_).at("demo").paused);
    killed.at_stop = "";  // no more pausing
    killed.pause = {};
    log_.take();
    enqueue_job(*library_, job_for("demo"));  // Resume
    ASSERT_TRUE(run_next_job(*library_, queue));
    const std::vector<std::string> lines = log_.take();
    EXPECT_TRUE(has_line(lines,
                         "INFO library: demo: carrying on the repair of what the verify found: 1 "
                         "damaged or missing files"));
    // No line starts with verify found: the carried repair used the record and did not verify
    // again.
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("INFO library: demo: verify found");
    })) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_TRUE(download_rows(*library_).empty());
    EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
}

// Cancel of a stopped job: nothing the job left stays behind. A first install's download,
// staged files, intent and whatever its plan placed go with the product's folder; an installed
// product keeps its records, and one whose repair was given up shows that it needs one until
// the next job of it, of any kind, puts it right.
TEST_F(Runner, ACancelledJobLeavesNothingBehind) {
    // Five scenarios of cancel_job after a stop, each checked once the trash has emptied. A first
    // install, paused or failed, leaves no product folder and none of its placed files. A paused
    // update keeps the manifest and the installed tree. A verify that takes a paused update's
    // place clears its cache and staging. A repair given up marks the product as needing a repair
    // until a later job mends it.
    std::stop_source pause;
    bool pause_at_planning = false;
    // Builds a queue whose jobs stop on the given source. free_space is called once planning is
    // done, so with pause_at_planning set the job pauses there; the hook returns no figure.
    auto queue_with = [&](std::stop_source& stop) {
        return QueueServices{
            events_,
            [&](Job& job, std::stop_token) {
                RunnerServices s = services();
                // Asked once planning is done: the cache folder is made.
                s.free_space = [&](const fs::path&) -> std::optional<platform::VolumeSpace> {
                    if (pause_at_planning)
                        stop.request_stop();
                    return std::nullopt;
                };
                return run_job(s, job, stop.get_token());
            },
            [](std::string_view) -> Result<void> { return {}; }};
    };
    // Queues one job and runs it on the shared pause source; run_next_job must succeed even when
    // the job itself pauses or fails.
    auto run_queued = [&](Job job) {
        QueueServices queue = queue_with(pause);
        enqueue_job(*library_, std::move(job));
        EXPECT_TRUE(run_next_job(*library_, queue));
    };
    // The slugs the library state lists as needing a repair.
    auto needs_repair = [&] { return library_state(*library_).needs_repair; };
    const std::vector<std::string> none;
    model::Install v1 = release("1.0.0", model::Kind::plugin);

    {
        SCOPED_TRACE("a first install paused once planned");
        pause_at_planning = true;
        run_queued(job_for("demo"));
        ASSERT_TRUE(download_rows(*library_).at("demo").paused);
        ASSERT_TRUE(fs::exists(product_dir() / "cache"));
        ASSERT_FALSE(cancel_job(*library_, "demo").failure);
        EXPECT_TRUE(download_rows(*library_).empty());
        // Waits for the trash, so the product folder's removal is complete before it is checked.
        state_of(*library_).trash.wait_until_emptied();
        EXPECT_FALSE(fs::exists(product_dir()));
        pause_at_planning = false;
        pause = {};
    }
    {
        SCOPED_TRACE("a first install whose plan failed part-way");
        // Something of the user's in the way of the last file: the files before it are placed.
        const fs::path in_the_way = install_root_ / "VST3/Demo.vst3/Contents/x86_64-win/Demo.vst3";
        // A file of the user's inside the path where the plug-in file goes makes the plan fail at
        // that file, after the files before it have been placed.
        write_file(in_the_way / "mine.txt", "the user's");
        run_queued(job_for("demo"));
        ASSERT_TRUE(download_rows(*library_).at("demo").error);
        // The failed plan's pending intent is on disk, and so is the application file it placed,
        // until the cancel.
        ASSERT_TRUE(fs::exists(product_dir() / engine::pending_file_name));
        ASSERT_TRUE(fs::exists(install_root_ / "Applications/Demo/Demo.exe"));
        ASSERT_FALSE(cancel_job(*library_, "demo").failure);
        EXPECT_TRUE(download_rows(*library_).empty());
        state_of(*library_).trash.wait_until_emptied();
        EXPECT_FALSE(fs::exists(product_dir()));
        // Only the user's file is left under the install root.
        EXPECT_EQ(installed(), (std::map<std::string, std::string>{
                                   {"VST3/Demo.vst3/Contents/x86_64-win/Demo.vst3/mine.txt",
                                    blake3_hex(as_bytes(std::string_view("the user's")))}}));
        EXPECT_FALSE(library_->installed().get("demo"));
        // Clears the user's folder so the next scenario's install can place the plug-in.
        fs::remove_all(install_root_ / "VST3");
    }
    {
        SCOPED_TRACE("an update of an installed product paused once planned");
        // A full install first; then a changed presets.bin gives 1.1.0, whose update is paused
        // once planned.
        run_queued(job_for("demo"));
        ASSERT_TRUE(library_->installed().get("demo"));
        write_file(source_ / "Support/Demo/presets.bin", random_bytes(90'000, 5));
        release("1.1.0", model::Kind::plugin);
        pause_at_planning = true;
        run_queued(job_for("demo"));
        ASSERT_TRUE(fs::exists(product_dir() / "cache"));
        ASSERT_FALSE(cancel_job(*library_, "demo").failure);
        state_of(*library_).trash.wait_until_emptied();
        // The update's cache goes, but the stored manifest stays and no repair is marked: the
        // installed 1.0.0 was never touched.
        EXPECT_FALSE(fs::exists(product_dir() / "cache"));
        EXPECT_TRUE(fs::exists(product_dir() / engine::manifest_file_name));
        EXPECT_EQ(needs_repair(), none);
        EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
        pause_at_planning = false;
        pause = {};
    }
    {
        SCOPED_TRACE("a paused update whose place a verify took, finding the product intact");
        pause_at_planning = true;
        run_queued(job_for("demo"));
        ASSERT_TRUE(download_rows(*library_).at("demo").paused);
        ASSERT_TRUE(fs::exists(product_dir() / "cache"));
        pause_at_planning = false;
        pause = {};
        // The verify takes the place of the paused update's row and, finding the product intact,
        // clears that update's cache and staging.
        run_queued(job_for("demo", JobReason::verify));
        EXPECT_TRUE(download_rows(*library_).empty());
        state_of(*library_).trash.wait_until_emptied();
        EXPECT_FALSE(fs::exists(product_dir() / "cache"));
        EXPECT_FALSE(fs::exists(product_dir() / "staging"));
        EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
    }
    {
        SCOPED_TRACE("a repair given up");
        // Same-length damage, and a DAW that gets the repair refused after its verify has found
        // the damage.
        write_file(install_root_ / "Applications/Demo/Demo.exe", random_bytes(200'000, 9), true);
        library_->process_list = [](platform::ProcessDetail) {
            return platform::ProcessList{process({"reaper"})};
        };
        run_queued(job_for("demo", JobReason::verify));
        ASSERT_EQ(download_rows(*library_).at("demo").error,
                  "Quit Reaper first: Demo can't be updated while a DAW may have it loaded.");
        // Its row says so meanwhile.
        EXPECT_EQ(needs_repair(), none);
        ASSERT_FALSE(cancel_job(*library_, "demo").failure);
        EXPECT_TRUE(download_rows(*library_).empty());
        // The cancel turns the row's error into a needs-repair mark, which a new Library reads
        // back.
        EXPECT_EQ(needs_repair(), std::vector<std::string>{"demo"});
        // Also after a restart.
        library_.reset();
        library_ = std::make_unique<Library>(
            data_dir(), engine::make_install_locations(install_root_.string(), fail("x", "y")));
        library_->process_list = [](platform::ProcessDetail) { return platform::ProcessList{}; };
        EXPECT_EQ(needs_repair(), std::vector<std::string>{"demo"});

        // A format change of it repairs it.
        model::Install v2 = release("1.1.0", model::Kind::plugin);
        // A format change to 1.1.0 writes the damaged file and clears the mark.
        run_queued(job_for("demo", JobReason::format_change));
        EXPECT_TRUE(download_rows(*library_).empty());
        EXPECT_EQ(installed(), engine::testing_support::expected_tree(v2.manifest));
        EXPECT_EQ(needs_repair(), none);
    }
}

// However a repair stops once its verify has found damage (a pause, a DAW, the network gone,
// the record of what it found unwritable as on a full disk), the product still shows that it
// needs a repair once the user cancels the row: a cancel never hides known damage behind
// "installed". The next job of it mends the file and the mark goes.
TEST_F(Runner, ACancelledRepairStillShowsTheDamageItFound) {
    // Four ways a repair stops after finding damage, each followed by a cancel and then a repair
    // of the same product. The cancel must leave the needs-repair mark, and the repair must clear
    // it; each case has a stop and an undo, so the next case starts clean.
    const model::Install v1 = release("1.0.0", model::Kind::plugin);
    ASSERT_TRUE(run(job_for("demo")));
    const fs::path damaged = install_root_ / "Applications/Demo/Demo.exe";
    // A directory placed at this name in one case makes writing the damaged-files record fail.
    const fs::path record_temp = product_dir() / (std::string(engine::damaged_file_name) + ".tmp");
    std::stop_source pause;
    bool pause_at_planning = false;
    // Serves the given answer as stable.json directly, without publishing a new build.
    auto serve = [&](const model::Install& answer) {
        write_file(root_ / "serve/installs/demo/stable.json",
                   publish::install_answer_json(answer).value_or(""));
    };
    // A copy of 1.0.0's answer whose chunk URL points where connections are refused, so every
    // chunk download of it fails.
    model::Install cut_off = v1;
    cut_off.chunk_base_url = test_support::refused_url() + "/chunks/";
    struct Case {
        const char* name;
        std::function<void()> stop;
        std::function<void()> undo;
        bool paused;
    };
    const Case cases[] = {
        {"paused", [&] { pause_at_planning = true; }, [&] { pause_at_planning = false; }, true},
        {"a DAW loaded",
         [&] {
             library_->process_list = [](platform::ProcessDetail) {
                 return platform::ProcessList{process({"reaper"})};
             };
         },
         [&] {
             library_->process_list = [](platform::ProcessDetail) {
                 return platform::ProcessList{};
             };
         },
         false},
        {"the network gone while it downloads", [&] { serve(cut_off); }, [&] { serve(v1); }, false},
        {"its record unwritable", [&] { fs::create_directories(record_temp / "x"); },
         [&] { fs::remove_all(record_temp); }, false},
    };
    auto run_queued = [&](Job job) {
        QueueServices queue{
            events_,
            [&](Job& queued, std::stop_token) {
                RunnerServices s = services();
                // The end of planning, where the paused case stops the job.
                s.free_space = [&](const fs::path&) -> std::optional<platform::VolumeSpace> {
                    if (pause_at_planning)
                        pause.request_stop();
                    return std::nullopt;
                };
                return run_job(s, queued, pause.get_token());
            },
            [](std::string_view) -> Result<void> { return {}; }};
        enqueue_job(*library_, std::move(job));
        EXPECT_TRUE(run_next_job(*library_, queue));
    };
    const std::vector<std::string> none;
    const std::vector<std::string> demo{"demo"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(damaged, random_bytes(200'000, 9), true);
        c.stop();
        run_queued(job_for("demo", JobReason::verify));
        // Whatever stopped the repair, its row remains; it is paused only in the pause case.
        ASSERT_EQ(download_rows(*library_).count("demo"), 1u);
        const model::DownloadEntry row = download_rows(*library_).at("demo");
        EXPECT_EQ(row.paused, c.paused) << row.error.value_or("");
        ASSERT_FALSE(cancel_job(*library_, "demo").failure);
        state_of(*library_).trash.wait_until_emptied();
        EXPECT_TRUE(download_rows(*library_).empty());
        EXPECT_EQ(library_state(*library_).needs_repair, demo);
        // The undo restores the process list, the served answer or the record's name, and a new
        // stop source follows, so the repair can run through.
        c.undo();
        pause = {};

        // Its Repair.
        run_queued(job_for("demo", JobReason::verify));
        EXPECT_TRUE(download_rows(*library_).empty());
        EXPECT_EQ(library_state(*library_).needs_repair, none);
        EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
    }
}

// An update whose files all went in but whose records couldn't be written leaves its intent and
// says so with a hint to verify: an update before launch doesn't start the half-recorded copy,
// and the verify puts the records right.
TEST_F(Runner, AnUpdateThatCouldNotBeRecordedSaysToVerifyAndStartsNothing) {
    // An update before launch whose files go in but whose installed.json can't be replaced. It
    // sends one notice with a hint to verify, leaves its intent and its row, and starts nothing.
    // Once the row is cancelled the product needs a repair, and a verify writes the 2.0.0 record
    // and removes the intent.
    release("1.0.0");
    ASSERT_TRUE(run(job_for("demo")));
    write_file(source_ / "Support/Demo/presets.bin", random_bytes(90'000, 5));
    model::Install v2 = release("2.0.0");
    // A folder where installed.json's new text is written first.
    const fs::path in_the_way = data_dir() / "installed.json.tmp";
    std::vector<std::string> launched;
    QueueServices queue{
        events_,
        [&](Job& job, std::stop_token stop) {
            RunnerServices s = services();
            // Asked once planning is done: from here on installed.json can't be replaced.
            s.free_space = [&](const fs::path&) -> std::optional<platform::VolumeSpace> {
                // Created at the end of planning, after the answer and the download but before the
                // records are written.
                fs::create_directories(in_the_way / "x");
                return std::nullopt;
            };
            return run_job(s, job, std::move(stop));
        },
        [&](std::string_view slug) -> Result<void> {
            launched.emplace_back(slug);
            return {};
        }};
    // Asks the queue to start demo after its next job, through the launch callback that records
    // the slug.
    launch_after_next_job(*library_, "demo");
    enqueue_job(*library_, job_for("demo", JobReason::update_before_launch));
    ASSERT_TRUE(run_next_job(*library_, queue));

    EXPECT_EQ(installed(), engine::testing_support::expected_tree(v2.manifest));
    // Nothing was launched: the half-recorded copy is not started.
    EXPECT_TRUE(launched.empty());
    EXPECT_TRUE(fs::exists(product_dir() / engine::pending_file_name));
    std::vector<std::string> notices;
    // Keeps only the notice events; exactly one must come.
    for (const std::string& e : events_.take())
        if (e.starts_with("notice "))
            notices.push_back(e);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].starts_with(
        "notice \"Couldn't update Demo: the files are in place but couldn't be recorded: "))
        << notices[0];
    EXPECT_TRUE(notices[0].ends_with("; try Verify. It wasn't started.\"")) << notices[0];
    const std::optional<std::string> row = download_rows(*library_).at("demo").error;
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->ends_with("; try Verify")) << *row;
    // While the row shows the error no repair mark is set; the cancel sets it.
    EXPECT_EQ(library_state(*library_).needs_repair, std::vector<std::string>{});

    fs::remove_all(in_the_way);
    ASSERT_FALSE(cancel_job(*library_, "demo").failure);
    EXPECT_EQ(library_state(*library_).needs_repair, std::vector<std::string>{"demo"});
    ASSERT_TRUE(run(job_for("demo", JobReason::verify)));
    EXPECT_FALSE(fs::exists(product_dir() / engine::pending_file_name));
    EXPECT_EQ(library_->installed().get("demo")->version, "2.0.0");
    EXPECT_EQ(installed(), engine::testing_support::expected_tree(v2.manifest));
}

// The phases of the product's row, in the order the library snapshots showed them (each once
// in a row), and whether the last snapshot still had a row.
std::pair<std::vector<std::string>, bool> row_phases(const std::vector<std::string>& events) {
    // Captures the phase of demo's row in a library snapshot's JSON.
    static const std::regex phase(R"re("slug":"demo","name":"[^"]*","phase":"(\w+)")re");
    std::vector<std::string> seen;
    bool row = false;
    // Only library snapshots count, and each one resets row, so after the loop row tells whether
    // the last snapshot held demo's row. Repeats collapse: preparing, preparing, verifying gives
    // preparing, verifying.
    for (const std::string& event : events) {
        if (!event.starts_with("library "))
            continue;
        std::smatch m;
        row = std::regex_search(event, m, phase);
        if (row && (seen.empty() || seen.back() != m[1].str()))
            seen.push_back(m[1].str());
    }
    return {seen, row};
}

// A queued install shows preparing, verifying, downloading and installing; a verify that finds a
// file missing shows verifying and then the same four. After each job the last snapshot has no
// row.
TEST_F(Runner, AQueuedJobShowsItsPhasesInItsRow) {
    model::Install v1 = release("1.0.0");
    QueueServices queue{
        events_, [this](const Job& job, std::stop_token stop) { return run(job, std::move(stop)); },
        [](std::string_view) -> Result<void> { return {}; }};
    enqueue_job(*library_, job_for("demo"));
    ASSERT_TRUE(run_next_job(*library_, queue));
    auto [install_phases, install_row_left] = row_phases(events_.take());
    EXPECT_EQ(install_phases,
              (std::vector<std::string>{"preparing", "verifying", "downloading", "installing"}));
    EXPECT_FALSE(install_row_left);

    // Removing presets.bin makes the verify find damage and go on into the install phases.
    fs::remove(install_root_ / "Support/Demo/presets.bin");
    enqueue_job(*library_, job_for("demo", JobReason::verify));
    ASSERT_TRUE(run_next_job(*library_, queue));
    auto [verify_phases, verify_row_left] = row_phases(events_.take());
    EXPECT_EQ(verify_phases, (std::vector<std::string>{"verifying", "preparing", "verifying",
                                                       "downloading", "installing"}));
    EXPECT_FALSE(verify_row_left);
    EXPECT_EQ(installed(), engine::testing_support::expected_tree(v1.manifest));
}

// A verify's end tells what it found, counted by the launcher: the page says it in words.
TEST_F(Runner, AVerifysEndTellsWhatItFound) {
    // A verify's job-end event carries its checked, damaged and shell counts; an install's end
    // event has no verify field.
    model::Install v1 = release("1.0.0");
    QueueServices queue{events_,
                        [this](Job& job, std::stop_token stop) {
                            RunnerServices s = services();
                            return run_job(s, job, std::move(stop));
                        },
                        [](std::string_view) -> Result<void> { return {}; }};
    // Collects the job events other than the started ones and drops their four-character prefix,
    // job and a space.
    auto ended = [&] {
        std::vector<std::string> ends;
        for (const std::string& event : events_.take())
            if (event.starts_with("job ") && event.find("\"started\"") == std::string::npos)
                ends.push_back(event.substr(4));
        return ends;
    };
    // checked counts every file of the build, so it equals the manifest's file count.
    const std::string files = std::to_string(v1.manifest.files.size());
    // The start of every end event of these jobs: finished, with no error.
    const std::string head = R"({"slug":"demo","name":"Demo","outcome":"finished","error":null)";
    struct Case {
        const char* what;
        JobReason reason;
        std::function<void()> before;
        std::string verify;
    };
    const Case cases[] = {
        {"an install", JobReason::install, [] {}, ""},
        {"all intact", JobReason::verify, [] {},
         R"({"checked":)" + files + R"(,"damaged":0,"shell":false})"},
        {"two damaged", JobReason::verify,
         [&] {
             write_file(install_root_ / "Applications/Demo/Demo.exe", random_bytes(200'000, 9),
                        true);
             fs::remove(install_root_ / "Support/Demo/presets.bin");
         },
         R"({"checked":)" + files + R"(,"damaged":2,"shell":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        events_.take();
        enqueue_job(*library_, job_for("demo", c.reason));
        ASSERT_TRUE(run_next_job(*library_, queue));
        // The expected end event: the head, the verify object in verify cases, and the closing
        // brace.
        const std::string verify = c.verify.empty() ? "" : R"(,"verify":)" + c.verify;
        EXPECT_EQ(ended(), (std::vector<std::string>{head + verify + "}"}));
    }
}

// A job waiting on a server that accepts the connection but never answers must end when cancelled.
// cancel_job on a running job pauses it, the worker returns within 30 s, and the row is left
// paused with no error and nothing installed.
TEST_F(Runner, PauseEndsAJobWaitingOnAServerThatNeverAnswers) {
    test_support::SilentListener silent;
    // The API client now points at a listener that never answers.
    api_.emplace(api::build_api_client(silent.url(), silent.url()));
    QueueServices queue{
        events_, [this](const Job& job, std::stop_token stop) { return run(job, std::move(stop)); },
        [](std::string_view) -> Result<void> { return {}; }};
    enqueue_job(*library_, job_for("demo"));
    // run_next_job runs on its own thread, so the test can cancel the job while it waits.
    auto worker = std::async(std::launch::async, [&] { return run_next_job(*library_, queue); });
    ASSERT_TRUE(silent.wait_for_connection(30s)) << "the job asked the server nothing";
    ASSERT_FALSE(cancel_job(*library_, "demo").failure);

    ASSERT_EQ(worker.wait_for(30s), std::future_status::ready) << "the pause was not seen";
    EXPECT_TRUE(worker.get());
    // Reads the row straight from the queue's state.
    auto row =
        state_of(*library_).jobs.with([](const JobQueue& q) { return q.downloads.at("demo"); });
    EXPECT_TRUE(row.paused);
    EXPECT_FALSE(row.error);
    EXPECT_FALSE(library_->installed().get("demo"));
}

}  // namespace
}  // namespace lt::library
