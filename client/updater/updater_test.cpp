/*
 * Drives the launcher's self-updater end to end against a local development server. Each FeedBench
 * serves a feed and signed installers from a temporary folder and builds an UpdaterServices with a
 * fake app host, a manual clock and a log file. A case prepares the feed, then calls
 * run_update_pass, start_updater or restart_to_update. It then checks the status text, the pending
 * update, the requests the server logged, the host's events and calls, and the log. One signing
 * key is made per suite and lent to every bench. Cases that point TMPDIR elsewhere set it back
 * afterwards, and the mount case changes it only in a forked child.
 */
#include "client/updater/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "client/logging/logger.h"
#include "client/updater/test_support.h"
#include "core/unique_fd.h"
#include "tests/support/fake_app_host.h"
#include "tests/support/loopback_server.h"
#include "tests/support/sync_journal.h"
#include "tools/devserver/devserver.h"

namespace lt::updater {
namespace {

using namespace std::chrono_literals;
using testing::MinisignTool;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The feed address the updater asks for once it fills in the endpoint template for windows, x86_64
// and 0.2.6. The server-error case forces a 500 on this path alone, so the installer path is not
// touched.
constexpr std::string_view feed_path = "/v1/launcher/update/windows/x86_64/0.2.6";

// The events a pass sent, as "event payload".
std::vector<std::string> events(const test::FakeAppHost& host) {
    // Joins each event and its payload with a space, so a ready update reads as update-ready
    // "0.10.0", with the payload's own quotes.
    std::vector<std::string> out;
    for (const auto& [event, payload] : host.emitted()) out.push_back(event + " " + payload);
    return out;
}

// Polls every 5 ms until done() is true. It returns false once limit has passed, so a caller's
// ASSERT reports a hang instead of blocking for good.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// 2026-03-01 14:05:09.042 UTC
const std::chrono::system_clock::time_point start_time =
    std::chrono::system_clock::time_point{} + 1772373909042ms;
// How start_time appears in status and log text; every pass run before the manual clock is
// advanced is stamped with it.
constexpr std::string_view start_text = "2026-03-01 14:05:09.042Z";

// A development server whose feed and installers a case writes, and an updater pointed at it.
class FeedBench {
public:
    // The server gets no products and serves files from data.root. The endpoint keeps its
    // {{target}}, {{arch}} and {{current_version}} placeholders for the updater to fill.
    // allow_loopback_http lets the plain-http local server through.
    explicit FeedBench(const MinisignTool& key) : key_(key) {
        devserver::SampleData data;
        data.root = dir_.path() / "data";
        data.products = json::Value::array();
        server_ = std::make_unique<devserver::DevServer>(std::move(data));
        // EXPECT rather than ASSERT, because a constructor can't return early; a server that
        // failed to start shows up as failures in the case that uses it.
        EXPECT_TRUE(server_->start());
        settings_.endpoint =
            server_->url() + "/v1/launcher/update/{{target}}/{{arch}}/{{current_version}}";
        settings_.pubkey = key.public_key_base64();
        settings_.current_version = "0.2.6";
        settings_.user_agent = "loomtide/0.2.6";
        settings_.allow_loopback_http = true;
        // context_ is declared last, so it is built from members that already exist and is
        // destroyed before host_, status_, pending_, settings_ and clock_.
        context_ = std::make_unique<UpdaterServices>(
            UpdaterServices{host_, status_, pending_, settings_, dir_.path() / "app",
                            [this](const std::optional<std::string>& failed) {
                                // Stands in for relaunching the process: it counts the calls and
                                // keeps the failed version the restart named, so a case can check
                                // both.
                                ++restarts_;
                                restarted_after_ = failed;
                            },
                            clock_, pass_interval});
        // Sends the updater's log to logs/loomtide.log under the bench folder, the file that log()
        // reads back.
        EXPECT_TRUE(logging::init_log_file(dir_.path() / "logs"));
    }

    // Feeds announce installers at {{server}}/launcher/<name>, which is why download requests are
    // counted with the prefix "GET /launcher/".
    std::filesystem::path launcher_folder() const { return dir_.path() / "data" / "launcher"; }

    /// Writes an installer and signs it for `signed_version`; answers its ".minisig" text.
    std::string add_installer(const std::string& name, const std::string& content,
                              const std::string& signed_version) {
        // The trusted comment carries a fixed timestamp, the file name and a version. The updater
        // compares the file name and version with what it expects, so publish("0.3.0", ...,
        // "0.2.9") fails its pass with a version mismatch.
        write_text(launcher_folder() / name, content);
        return key_.sign(launcher_folder() / name,
                         "timestamp:1772373909\tfile:" + name + "\tversion:" + signed_version);
    }

    /// Publishes `version` with a signed installer, announced for this platform.
    void publish(const std::string& version, const std::string& installer = "#!/bin/sh\n",
                 const std::string& signed_version = "") {
        // The same naming the updater uses for this platform's installer, so by default the signed
        // name matches what the launcher expects.
        const std::string name = installer_file_name(version, "windows", "x86_64");
        const std::string sig =
            add_installer(name, installer, signed_version.empty() ? version : signed_version);
        announce(version, "{{server}}/launcher/" + name, sig);
    }

    /// A feed that offers `version` at `url` with the signature `sig`.
    void announce(const std::string& version, const std::string& url, const std::string& sig) {
        // Doubled braces are fmt escapes for literal JSON braces. Only the windows-x86_64 platform
        // is listed, and the signature field is the base64 of the .minisig text.
        write_feed(fmt::format(
            R"({{"version":"{}","notes":"Faster start","pub_date":"2026-03-01T12:00:00Z",)"
            R"("platforms":{{"windows-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
            version, url, testing::base64(sig)));
    }

    // Overwrites feed.json. A bench that never writes it gets a 204 from the feed, which the first
    // case treats as up to date.
    void write_feed(const std::string& text) { write_text(launcher_folder() / "feed.json", text); }

    // Counts logged request lines that begin with prefix; rfind(prefix, 0) == 0 is a prefix test
    // that doesn't scan the rest of the line.
    std::size_t count_requests(std::string_view prefix) const {
        std::size_t n = 0;
        for (const std::string& line : server_->state().requests())
            if (line.rfind(prefix, 0) == 0)
                ++n;
        return n;
    }

    std::string log() const { return read_text(dir_.path() / "logs" / "loomtide.log"); }

    // Declared first, so the temporary folder exists before the server and log use it and is
    // removed only after them.
    TempDir dir_;
    // Borrowed from the suite, which keeps the key alive until TearDownTestSuite.
    const MinisignTool& key_;
    std::unique_ptr<devserver::DevServer> server_;
    UpdaterSettings settings_;
    test::FakeAppHost host_;
    std::atomic<int> restarts_ = 0;
    std::optional<std::string> restarted_after_;  // the failed update a restart named
    // Starts with the same text initial_update_status gives when LOOMTIDE_UPDATER is unset.
    UpdateStatus status_{"not checked yet"};
    PendingUpdate pending_;
    // Moves only through advance(), which makes each status stamp exact: start_text until a case
    // moves it.
    ManualClock clock_{start_time};
    std::unique_ptr<UpdaterServices> context_;
};

class UpdaterTest : public ::testing::Test {
protected:
    // The logger is set up before any bench calls init_log_file. One key pair serves all cases,
    // and every FeedBench holds a reference to it, so it must outlive them all.
    static void SetUpTestSuite() {
        logging::init_logger();
        keys_ = new TempDir;
        key_ = new MinisignTool(keys_->path(), "release");
    }
    static void TearDownTestSuite() {
        delete key_;
        delete keys_;
    }

    static TempDir* keys_;
    static MinisignTool* key_;
};

TempDir* UpdaterTest::keys_ = nullptr;
MinisignTool* UpdaterTest::key_ = nullptr;

TEST_F(UpdaterTest, APassEndsUpToDateReadyOrFailedWithTheStatusText) {
    // Every pass in this table runs at start_time, so a checked pass ends with this suffix and a
    // failed one begins with this prefix.
    const std::string checked = fmt::format("(checked {})", start_text);
    const std::string failed = fmt::format("check failed at {}: ", start_text);
    struct Case {
        const char* what;
        std::function<void(FeedBench&)> prepare;
        std::string status;
        bool downloads;  // whether the installer was asked for
    };
    // Versions compare as semantic versions, not as text. 0.10.0 is newer than 0.2.6 even though
    // "0.10.0" sorts before "0.2.6" as a string, and 0.2.6-beta.1 counts as older than 0.2.6.
    const Case cases[] = {
        {"the feed answers 204", [](FeedBench&) {}, "up to date " + checked, false},
        {"the running version", [](FeedBench& b) { b.publish("0.2.6"); }, "up to date " + checked,
         false},
        {"an older version", [](FeedBench& b) { b.publish("0.2.5"); }, "up to date " + checked,
         false},
        {"a pre-release of the running version", [](FeedBench& b) { b.publish("0.2.6-beta.1"); },
         "up to date " + checked, false},
        {"a newer version", [](FeedBench& b) { b.publish("0.10.0"); },
         "0.10.0 ready, waiting for a restart " + checked, true},
        {"a server error",
         [](FeedBench& b) { b.server_->state().force_status(std::string(feed_path), 500); },
         failed + "Could not fetch a valid release JSON from the remote", false},
        {"the installer is missing",
         [](FeedBench& b) {
             // The feed still names the installer, but its file is gone, so the download is
             // attempted (downloads is true) and answers 404.
             b.publish("0.3.0");
             std::filesystem::remove(b.launcher_folder() /
                                     installer_file_name("0.3.0", "windows", "x86_64"));
         },
         failed + "`Download request failed with status: 404 Not Found`", true},
        {"no download for this platform",
         [](FeedBench& b) {
             b.write_feed(
                 R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"x","signature":"y"}}})");
         },
         failed + "the platform `windows-x86_64` was not found in the response `platforms` object",
         false},
        {"no url",
         [](FeedBench& b) {
             b.write_feed(
                 R"({"version":"0.3.0","platforms":{"windows-x86_64":{"signature":"y"}}})");
         },
         failed + "the `url` field was not set on the updater response", false},
        {"an answer that is not a release description",
         [](FeedBench& b) { b.write_feed(R"({"notes":"no version"})"); },
         failed + "missing field `version` at line 1 column 22", false},
        {"signed for another version",
         [](FeedBench& b) { b.publish("0.3.0", "#!/bin/sh\n", "0.2.9"); },
         failed +
             "The update was signed for version 0.2.9 but the update endpoint announced version "
             "0.3.0. The endpoint response may have been tampered with to force installing a "
             "different release.",
         true},
        {"a failure text that holds a token",
         [](FeedBench& b) {
             // The version field holds an address with a query token. The expected status shows
             // that part replaced by <redacted>, and the log check below makes sure the token
             // never reaches the log either.
             b.write_feed(R"({"version":"https://evil.example/?token=SECRET123"})");
         },
         failed + "the `version` field of the updater response is not a semantic version: "
                  "`https://evil.example/?<redacted> is not major.minor.patch",
         false},
        {"a feed over the size cap",
         [](FeedBench& b) {
             // The notes alone are 1 << 20 = 1048576 bytes, so with the rest of the JSON the body
             // goes past the 1 MiB cap.
             b.write_feed(R"({"version":"0.3.0","notes":")" + std::string(1 << 20, 'x') + "\"}");
         },
         failed + "error reading response body: the response body is larger than 1 MiB", false},
        {"an installer over its size cap",
         [](FeedBench& b) {
             // The installer text is 32 bytes, twice the 16-byte limit set next, so the download
             // starts and is cut off.
             b.publish("0.3.0", "#!/bin/sh\necho a long installer\n");
             // Changed on context_ after publishing and before the pass, which is when the pass
             // reads it.
             b.context_->settings.installer_limit = 16;
         },
         failed + "error reading response body: the response body is larger than 16 bytes", true},
        {"plain http without the test exception",
         [](FeedBench& b) {
             b.publish("0.3.0");
             // Without the exception even the feed request is refused, so no installer is asked
             // for.
             b.context_->settings.allow_loopback_http = false;
         },
         failed + "launcher updates are fetched over https only", false},
    };
    // A fresh bench per case keeps requests, pending updates, events and status from leaking from
    // one case into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FeedBench bench(*key_);
        c.prepare(bench);
        run_update_pass(*bench.context_);

        EXPECT_EQ(bench.status_.get(), c.status);
        EXPECT_EQ(bench.count_requests("GET /launcher/") > 0, c.downloads);
        // Only the newer-version case has "ready" in its status, and only it may emit update-ready
        // and leave 0.10.0 pending.
        const bool ready = c.status.find("ready") != std::string::npos;
        EXPECT_EQ(events(bench.host_), ready ? std::vector<std::string>{"update-ready \"0.10.0\""}
                                             : std::vector<std::string>{});
        EXPECT_EQ(pending_update(bench.pending_),
                  ready ? std::optional<std::string>("0.10.0") : std::nullopt);
        // The log gets the text too, redacted by the logger.
        const std::string log = bench.log();
        EXPECT_NE(log.find("updater: checking for a launcher update"), std::string::npos);
        // No case may write the redaction case's token to the log; the logger redacts it just as
        // the status does.
        EXPECT_EQ(log.find("SECRET123"), std::string::npos);
    }
}

// Whose installer a signature may be is decided by what the launcher knows (the announced
// version, its own target and architecture), never by the download address the unsigned feed
// gives: the same key signs every platform's installer of a version.
TEST_F(UpdaterTest, TheSignatureMustNameThisPlatformsInstallerWhateverTheAddress) {
    // The two names differ only in target and architecture; the version and the key are the same
    // for both.
    const std::string ours = installer_file_name("0.3.0", "windows", "x86_64");
    const std::string theirs = installer_file_name("0.3.0", "macos", "arm64");
    struct Case {
        const char* what;
        std::string signed_as, served_as;
        bool ok;
    };
    const Case cases[] = {
        {"another platform's installer at its own address", theirs, theirs, false},
        {"another platform's installer at an address of this platform's shape", theirs, ours,
         false},
        {"this platform's installer at an address of another platform's shape", ours, theirs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FeedBench bench(*key_);
        // Signed with the right version under signed_as, so only the signed file name can tell the
        // platforms apart.
        const std::string sig = bench.add_installer(c.signed_as, "#!/bin/sh\n", "0.3.0");
        // Renaming makes the download address differ from the name in the signature, so the check
        // has to use the name, not the URL.
        if (c.served_as != c.signed_as)
            std::filesystem::rename(bench.launcher_folder() / c.signed_as,
                                    bench.launcher_folder() / c.served_as);
        bench.announce("0.3.0", "{{server}}/launcher/" + c.served_as, sig);
        run_update_pass(*bench.context_);

        // Each case downloads exactly once, so the refusal comes from checking the downloaded
        // file's signature, not from skipping the request.
        EXPECT_EQ(bench.count_requests("GET /launcher/" + c.served_as), 1u);
        // Only the case signed as ours passes, even though it is served at an address shaped like
        // another platform's.
        if (c.ok) {
            EXPECT_EQ(pending_update(bench.pending_), std::optional<std::string>("0.3.0"));
        } else {
            EXPECT_EQ(pending_update(bench.pending_), std::nullopt);
            EXPECT_EQ(bench.status_.get(),
                      fmt::format("check failed at {}: The update was signed for the file {} but "
                                  "this launcher installs {}. The endpoint response may have been "
                                  "tampered with to install another platform's release.",
                                  start_text, theirs, ours));
        }
    }
}

TEST_F(UpdaterTest, AWaitingUpdateIsKeptWithoutAskingTheFeedAgain) {
    FeedBench bench(*key_);
    bench.publish("0.3.0");
    // Publishing alone leaves nothing pending; only a pass downloads and verifies.
    EXPECT_EQ(pending_update(bench.pending_), std::nullopt);

    run_update_pass(*bench.context_);
    ASSERT_EQ(pending_update(bench.pending_), "0.3.0");

    // Even a newer release published since is not looked at while one waits.
    bench.publish("0.4.0");
    // An hour later, the second pass re-stamps the status but keeps the waiting version.
    bench.clock_.advance(1h);
    run_update_pass(*bench.context_);

    // One feed request and one download across both passes: 0.4.0 is never even looked up.
    EXPECT_EQ(bench.count_requests("GET /v1/launcher/update/"), 1u);
    EXPECT_EQ(bench.count_requests("GET /launcher/"), 1u);
    EXPECT_EQ(events(bench.host_), std::vector<std::string>{"update-ready \"0.3.0\""});
    EXPECT_EQ(pending_update(bench.pending_), "0.3.0");
    // The stamp is start_text plus the hour the clock moved.
    EXPECT_EQ(bench.status_.get(),
              "0.3.0 ready, waiting for a restart (checked 2026-03-01 15:05:09.042Z)");
    const std::string log = bench.log();
    EXPECT_NE(log.find("updater: launcher 0.3.0 is available (running 0.2.6); downloading"),
              std::string::npos);
    const std::string waiting =
        "updater: launcher 0.3.0 downloaded and verified; waiting for a "
        "restart";
    // The waiting line is logged once per pass, so a second copy after the first proves the second
    // pass ran.
    const auto first = log.find(waiting);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find(waiting, first + 1), std::string::npos);
}

TEST_F(UpdaterTest, TheTaskPassesAtOnceThenOnceEveryInterval) {
    FeedBench bench(*key_);
    const auto feed_requests = [&] { return bench.count_requests("GET /v1/launcher/update/"); };
    {
        // nullptr means LOOMTIDE_UPDATER is unset, so a task starts. It runs one pass at once and
        // then waits on the manual clock.
        std::jthread task = start_updater(*bench.context_, nullptr);
        ASSERT_TRUE(task.joinable());
        // One waiter means the first pass has finished and the task is blocked on the clock.
        ASSERT_TRUE(eventually([&] { return bench.clock_.waiters() == 1; }));
        EXPECT_EQ(feed_requests(), 1u);
        EXPECT_EQ(bench.status_.get(), fmt::format("up to date (checked {})", start_text));

        // One second short of pass_interval. The sleep gives a wrongly woken task time to send a
        // second request before the count is checked.
        bench.clock_.advance(pass_interval - 1s);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(feed_requests(), 1u);

        // Reaching the full interval wakes the task. The new stamp is six hours past start_text,
        // so pass_interval is six hours here.
        bench.clock_.advance(1s);
        ASSERT_TRUE(eventually([&] { return feed_requests() == 2; }));
        // The task waits on the clock again, so its second pass, and the status it set, are
        // complete.
        ASSERT_TRUE(eventually([&] { return bench.clock_.waiters() == 1; }));
        EXPECT_EQ(bench.status_.get(), "up to date (checked 2026-03-01 20:05:09.042Z)");
    }  // stopping the task ends its wait
}

TEST_F(UpdaterTest, OnlyExactlyOffSwitchesTheSelfUpdateOff) {
    struct Case {
        const char* value;
        bool off;
    };
    // Only the exact lowercase word counts; case, surrounding spaces, other values, empty text,
    // stray bytes and unset all leave the updater on.
    const Case cases[] = {
        {"off", true},   {nullptr, false}, {"OFF", false}, {" off", false},
        {"off ", false}, {"0", false},     {"", false},    {"\xff\xfe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(switched_off(c.value), c.off);
        // initial_update_status reads the environment itself, so the variable is set to the same
        // value switched_off was just given.
        if (c.value)
            ::setenv("LOOMTIDE_UPDATER", c.value, 1);
        else
            ::unsetenv("LOOMTIDE_UPDATER");
        EXPECT_EQ(initial_update_status(),
                  c.off ? "off (LOOMTIDE_UPDATER=off)" : "not checked yet");
    }
    ::unsetenv("LOOMTIDE_UPDATER");

    FeedBench bench(*key_);
    bench.status_.set(initial_update_status());
    // Given "off", start_updater returns an empty jthread: no task, no pass, and no request
    // reaches the server.
    std::jthread task = start_updater(*bench.context_, "off");
    EXPECT_FALSE(task.joinable());
    EXPECT_NE(bench.log().find("updater: self-update is off (LOOMTIDE_UPDATER=off)"),
              std::string::npos);
    EXPECT_EQ(bench.server_->state().requests(), std::vector<std::string>{});
    EXPECT_EQ(pending_update(bench.pending_), std::nullopt);
}

// An installer that records where it runs from and its arguments.
std::string recording_installer(const std::filesystem::path& record) {
    return fmt::format("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '{}.tmp' && mv '{}.tmp' '{}'\n",
                       record.string(), record.string(), record.string());
}

TEST_F(UpdaterTest, RestartStartsTheWaitingInstallerAndEndsTheLauncher) {
    FeedBench bench(*key_);
    const std::filesystem::path record = bench.dir_.path() / "installer-ran";
    bench.publish("0.3.0", recording_installer(record));
    run_update_pass(*bench.context_);
    ASSERT_EQ(pending_update(bench.pending_), "0.3.0");
    // An earlier hand-off cut short after its installer was written: it goes. A link with
    // such a name is not followed, and other names stay.
    TempDir temp;
    // Copied into own_tmp because a later setenv may invalidate the pointer getenv returned.
    const char* old_tmp = ::getenv("TMPDIR");
    const std::string own_tmp = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    // What a cut-short hand-off leaves: a loomtide-update- folder under TMPDIR holding a partial
    // installer. The restart must remove it.
    write_text(temp.path() / "loomtide-update-Ab12Cd" / "loomtide-installer", "half an installer");
    write_text(bench.dir_.path() / "elsewhere" / "keep", "keep");
    // A link with a leftover's name that points outside TMPDIR. Removing it must not delete what
    // it points to.
    std::filesystem::create_directory_symlink(bench.dir_.path() / "elsewhere",
                                              temp.path() / "loomtide-update-Zz99Zz");
    // loomtide-updates lacks the dash after "update", so it doesn't match the leftover pattern and
    // must stay.
    write_text(temp.path() / "loomtide-updates" / "keep", "keep");

    EXPECT_TRUE(restart_to_update(*bench.context_));
    // TMPDIR is put back right after the call, before any check below can stop the case with it
    // still changed.
    if (old_tmp)
        ::setenv("TMPDIR", own_tmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "loomtide-update-Ab12Cd"));
    EXPECT_TRUE(std::filesystem::exists(bench.dir_.path() / "elsewhere" / "keep"));
    EXPECT_TRUE(std::filesystem::exists(temp.path() / "loomtide-updates" / "keep"));

    // The pass emitted update-ready, then the restart exited with 0. The restart callback isn't
    // used, because the installer takes over.
    EXPECT_EQ(bench.host_.take_calls(),
              (std::vector<std::string>{"emit update-ready \"0.3.0\"", "exit 0"}));
    EXPECT_EQ(bench.restarts_, 0);
    EXPECT_EQ(pending_update(bench.pending_), std::nullopt);
    // The installer runs on its own, so the case polls for its record.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
    // The record's lines are the installer's path, the launcher's pid and the app folder it
    // installs into.
    std::istringstream lines(read_text(record));
    std::string program, pid, folder;
    std::getline(lines, program);
    std::getline(lines, pid);
    std::getline(lines, folder);
    EXPECT_EQ(pid, std::to_string(::getpid()));
    EXPECT_EQ(folder, (bench.dir_.path() / "app").string());
    // A fresh folder that only this user may enter.
    struct stat info {};
    // The installer's folder must be 0700 and owned by the current user, so no one else can swap
    // the program before it runs.
    ASSERT_EQ(::stat(std::filesystem::path(program).parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    std::filesystem::remove_all(std::filesystem::path(program).parent_path());
    EXPECT_NE(bench.log().find("updater: restarting to finish the launcher update"),
              std::string::npos);
}

// The launcher's own folder for installers is made at its first use, and the installer's folder
// in it: each reaches the disk with the installer, never left to a power cut to take back.
TEST_F(UpdaterTest, TheInstallersFoldersReachTheDiskWithIt) {
    FeedBench bench(*key_);
    const std::filesystem::path record = bench.dir_.path() / "installer-ran";
    bench.publish("0.3.0", recording_installer(record));
    run_update_pass(*bench.context_);
    ASSERT_EQ(pending_update(bench.pending_), "0.3.0");
    // Not made yet, only its parent: the restart must create it and make it durable.
    const std::filesystem::path updates = bench.dir_.path() / "own" / "updates";
    std::filesystem::create_directories(updates.parent_path());
    // The launcher's own folder is tried first, so the installer lands below it rather than under
    // TMPDIR.
    bench.context_->own_folders = {updates};

    // Starts recording sync calls, so the journal below holds just those the restart made.
    test_support::start_sync_journal();
    ASSERT_TRUE(restart_to_update(*bench.context_));
    const auto journal = test_support::sync_journal();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
    const std::filesystem::path program = read_text(record).substr(0, read_text(record).find('\n'));
    // The installer sits one folder down inside updates: its own fresh folder in the launcher's
    // folder.
    EXPECT_EQ(program.parent_path().parent_path(), updates);
    EXPECT_TRUE(test_support::made_durably(journal, updates));
    // Matches sync_folder events by the device and inode stat gives now, so an event counts only
    // if it flushed that very folder.
    auto flushed = [&](const std::filesystem::path& folder) {
        struct stat st {};
        return ::stat(folder.c_str(), &st) == 0 &&
               std::any_of(journal.begin(), journal.end(), [&](const test_support::SyncEvent& e) {
                   return e.kind == test_support::SyncEvent::Kind::sync_folder &&
                          e.dev == st.st_dev && e.ino == st.st_ino;
               });
    };
    EXPECT_TRUE(flushed(updates)) << "the installer's folder was never flushed into its parent";
    EXPECT_TRUE(flushed(program.parent_path())) << "the installer's name was never flushed";
    std::filesystem::remove_all(program.parent_path());
}

// With nothing waiting, a restart starts the launcher again. An install that fails leaves the
// launcher running and answers why (the front-end says so): a restart into the same version would
// look like an update done. That version isn't fetched again, and nothing of the installer stays.
TEST_F(UpdaterTest, RestartWithoutAGoodUpdate) {
    struct Case {
        const char* what;
        std::string installer;
        std::function<void(PendingUpdate&)> spoil;
        std::string why;  // empty: nothing waits, the launcher starts again
    };
    // The installer is written below TMPDIR: whatever fails, nothing of it stays there.
    TempDir temp;
    // The installer is written below this TMPDIR, so after each case the folder can be checked for
    // leftovers; the old value is saved to restore at the end.
    const char* old_tmp = ::getenv("TMPDIR");
    const std::string own_tmp = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    // The tampered case's installer would create ran in the app folder if it ever ran, and the
    // last check makes sure it never does. The interpreter case can't start at all.
    const Case cases[] = {
        {"nothing waits", "", nullptr, ""},
        {"the waiting installer was tampered with", "#!/bin/sh\ntouch \"$2/ran\"\n",
         [](PendingUpdate& pending) {
             // Takes the verified download out, flips the lowest bit of its last byte and stores
             // it back, so the signature check made at restart fails.
             DownloadedUpdate update = *pending.take();
             update.installer.back() ^= 0x01;
             pending.store(std::move(update));
         },
         "The signature verification failed"},
        {"the installer cannot start", "#!/nonexistent/interpreter\n", nullptr,
         "couldn't start the installer: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FeedBench bench(*key_);
        // The app folder exists, so an installer that wrongly ran could create ran in it and the
        // final check would catch it.
        std::filesystem::create_directories(bench.dir_.path() / "app");
        // An empty installer means nothing is published or pending, so the restart simply starts
        // the launcher again.
        if (!c.installer.empty()) {
            bench.publish("0.3.0", c.installer);
            run_update_pass(*bench.context_);
            ASSERT_EQ(pending_update(bench.pending_), "0.3.0");
        }
        if (c.spoil)
            c.spoil(bench.pending_);

        auto restarted = restart_to_update(*bench.context_);

        // The restart callback runs only when nothing waits; a failed install returns an error and
        // keeps this launcher running.
        EXPECT_EQ(bench.restarts_, c.why.empty() ? 1 : 0);
        if (c.why.empty()) {
            EXPECT_TRUE(restarted);
        } else {
            ASSERT_FALSE(restarted);
            EXPECT_EQ(restarted.error().code, "update_failed");
            EXPECT_EQ(restarted.error().message, "Loomtide 0.3.0 couldn't be installed: " + c.why);
        }
        // No loomtide-update- entry may stay under TMPDIR, whether the failure came from the
        // signature or from starting the program.
        for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("loomtide-update-"))
                << entry.path();
        // No exit call may be made: the launcher keeps running and the front-end shows the error.
        for (const std::string& call : bench.host_.take_calls())
            EXPECT_EQ(call.rfind("exit", 0), std::string::npos) << call;
        EXPECT_EQ(pending_update(bench.pending_), std::nullopt);
        const std::string log = bench.log();
        EXPECT_NE(log.find("updater: restarting to finish the launcher update"), std::string::npos);
        EXPECT_EQ(log.find("failed to install") != std::string::npos, !c.why.empty());
        if (!c.why.empty()) {
            EXPECT_NE(log.find("updater: launcher update failed to install: " + c.why),
                      std::string::npos)
                << log;
            // The next pass doesn't fetch it just to fail again.
            const std::size_t fetched = bench.count_requests("GET /launcher/");
            run_update_pass(*bench.context_);
            EXPECT_EQ(bench.count_requests("GET /launcher/"), fetched);
            EXPECT_EQ(pending_update(bench.pending_), std::nullopt);
        }
        // A short pause gives a wrongly started installer time to create ran before the check.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(std::filesystem::exists(bench.dir_.path() / "app" / "ran"));
    }
    if (old_tmp)
        ::setenv("TMPDIR", own_tmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// Where the temporary folder is mounted noexec, as on hardened machines, the installer is
// written to a folder of the launcher's own and runs from there; where the launcher's own folder
// is on a full disk, it runs from the temporary folder; where no folder lets it run, the answer
// names each and why. Run in a child of its own, in a mount namespace of its own.
TEST_F(UpdaterTest, TheInstallerRunsFromTheFirstFolderThatTakesIt) {
    // unshare(CLONE_NEWNS) and mount need root, so the case is skipped for other users.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    FeedBench bench(*key_);
    const std::filesystem::path record = bench.dir_.path() / "installer-ran";
    bench.publish("0.3.0", recording_installer(record));
    const std::filesystem::path temp = bench.dir_.path() / "tmp";
    const std::filesystem::path own = bench.dir_.path() / "own";
    std::filesystem::create_directories(temp);
    std::filesystem::create_directories(own);
    // The launcher's folder is tried first and TMPDIR second; that order is the order of the
    // folders named in each failure answer.
    bench.context_->own_folders = {own / "updates"};
    // plain leaves the folder as it is; noexec mounts a tmpfs with MS_NOEXEC; full mounts a 64 KiB
    // tmpfs and fills it.
    enum class Disk { plain, noexec, full };
    struct Case {
        const char* what;
        Disk own_disk;
        Disk temp_disk;
        std::string answer;  // empty: the installer runs
        std::filesystem::path runs_from;
    };
    const std::string noexec = " doesn't let programs run (it is mounted noexec)";
    // A failure answer names every folder tried, in order, joined by "; ". For example, a full own
    // folder reports No space left on device and then the noexec temporary folder.
    const Case cases[] = {
        {"a noexec temporary folder", Disk::plain, Disk::noexec, "", own / "updates"},
        {"a full data folder", Disk::full, Disk::plain, "", temp},
        {"noexec everywhere",
         Disk::noexec,
         Disk::noexec,
         "Loomtide 0.3.0 couldn't be installed: couldn't start the installer: " +
             (own / "updates").string() + noexec + "; " + temp.string() + noexec,
         {}},
        {"full, then noexec",
         Disk::full,
         Disk::noexec,
         "Loomtide 0.3.0 couldn't be installed: couldn't start the installer: couldn't write "
         "the installer in " +
             (own / "updates").string() + ": No space left on device; " + temp.string() + noexec,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // fork gives the child a copy of memory, so its restart never takes the parent's pending
        // update; each case's pass finds 0.3.0 still waiting.
        run_update_pass(*bench.context_);
        ASSERT_EQ(pending_update(bench.pending_), "0.3.0");
        const std::filesystem::path answer = bench.dir_.path() / "answer";
        std::filesystem::remove(answer);
        pid_t child = ::fork();
        if (child == 0) {
            auto mount_as = [](const std::filesystem::path& at, Disk disk) {
                if (disk == Disk::plain)
                    return true;
                // The tmpfs hides the bench's folder only inside the child's private namespace;
                // size=64k is what lets the full case run out of space quickly.
                if (::mount("tmpfs", at.c_str(), "tmpfs", disk == Disk::noexec ? MS_NOEXEC : 0,
                            disk == Disk::full ? "size=64k" : nullptr) != 0)
                    return false;
                if (disk == Disk::full) {
                    // Filled to the last byte by something else, its own folder made before.
                    std::filesystem::create_directories(at / "updates");
                    UniqueFd fd(::open((at / "filler").c_str(), O_WRONLY | O_CREAT, 0600));
                    const std::string block(4096, 'f');
                    // Writes 4 KiB blocks until write returns 0 or -1, which leaves no free space
                    // for the installer.
                    while (::write(fd.get(), block.data(), block.size()) > 0) {
                    }
                }
                return true;
            };
            // Making / private and recursive keeps the tmpfs mounts from reaching the parent's
            // view. Exit code 3 reports a setup failure, which the parent's status check catches.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                !mount_as(temp, c.temp_disk) || !mount_as(own, c.own_disk))
                ::_exit(3);
            ::setenv("TMPDIR", temp.c_str(), 1);
            auto restarted = restart_to_update(*bench.context_);
            // The answer and the record live in the bench folder, outside both mounts, so the
            // parent can read them after the child ends. An empty answer means the installer
            // started.
            write_text(answer, restarted ? "" : restarted.error().message);
            // The installer writes its record from inside this namespace before it ends.
            for (int i = 0; i < 500 && restarted && !std::filesystem::exists(record); ++i)
                std::this_thread::sleep_for(10ms);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(read_text(answer), c.answer);
        // The record exists exactly when the installer was expected to run.
        EXPECT_EQ(std::filesystem::exists(record), c.answer.empty());
        if (c.answer.empty()) {
            const std::string program = read_text(record).substr(0, read_text(record).find('\n'));
            EXPECT_TRUE(program.starts_with((c.runs_from / "loomtide-update-").string()))
                << program;
        }
        // Removed so the next case's check sees only its own installer's record.
        std::filesystem::remove(record);
    }
}

// A feed or a download that trickles ends the pass within its time limit, and the task goes
// on to its next pass: a byte now and then can't hold the update thread for good.
TEST_F(UpdaterTest, ATricklingFeedOrDownloadEndsThePass) {
    std::atomic<bool> done = false;  // outlives the server, whose threads read it
    test_support::LocalServer slow;
    auto trickle = [&](const httplib::Request&, httplib::Response& res) {
        // Chunked, with no length, sending a space every 20 ms until done is set, so the pass can
        // end only through its own time limit.
        res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(20ms);
            sink.write(" ", 1);
            return !done.load();
        });
    };
    slow.http().Get("/v1/launcher/update/.*", trickle);
    slow.http().Get("/installer", trickle);
    slow.start();
    for (const bool feed : {true, false}) {
        SCOPED_TRACE(feed ? "the feed" : "the installer");
        FeedBench bench(*key_);
        if (feed) {
            bench.context_->settings.endpoint =
                slow.url() + "/v1/launcher/update/{{target}}/{{arch}}/{{current_version}}";
            bench.context_->settings.feed_time = 500ms;
        } else {
            // The installer is signed under the name x but served by the slow server at
            // /installer, so only the download trickles.
            bench.announce("0.3.0", slow.url() + "/installer",
                           bench.add_installer("x", "#!/bin/sh\n", "0.3.0"));
            bench.context_->settings.installer_time = 500ms;
        }
        // Runs the pass on another thread so the wait for it can be bounded at 30 s.
        auto pass = std::async(std::launch::async, [&] { run_update_pass(*bench.context_); });
        const bool ended = pass.wait_for(30s) == std::future_status::ready;
        // A hung pass is released by setting done, so the server stops sending and the future's
        // destructor, which waits for the pass, can return.
        if (!ended)
            done = true;
        ASSERT_TRUE(ended) << "the pass waited on the server";
        EXPECT_TRUE(
            bench.status_.get().starts_with(fmt::format("check failed at {}: ", start_text)))
            << bench.status_.get();
        EXPECT_EQ(pending_update(bench.pending_), std::nullopt);
    }
    // Lets the slow server's handlers end before the server is torn down.
    done = true;
}

// After a restart that followed a failed install, that version is not fetched again (up to
// 128 MiB each time, only to fail again); a newer one is.
TEST_F(UpdaterTest, AnUpdateThatFailedToInstallIsNotFetchedAgain) {
    FeedBench bench(*key_);
    // As if the restart after a failed install named 0.3.0 in the environment.
    bench.context_->failed_update = "0.3.0";
    bench.publish("0.3.0");
    run_update_pass(*bench.context_);
    EXPECT_EQ(bench.count_requests("GET /launcher/"), 0u);
    EXPECT_EQ(pending_update(bench.pending_), std::nullopt);
    EXPECT_EQ(bench.status_.get(),
              fmt::format("check failed at {}: launcher 0.3.0 failed to install; it is tried again "
                          "when a newer version is out or Loomtide is started again",
                          start_text));

    // A newer version than the failed one is fetched and becomes pending as usual.
    bench.publish("0.3.1");
    run_update_pass(*bench.context_);
    EXPECT_EQ(bench.count_requests("GET /launcher/"), 1u);
    EXPECT_EQ(pending_update(bench.pending_), "0.3.1");
}

// The restart names the failed update in the new process's environment only.
TEST(FailedUpdate, TakenOutOfTheEnvironmentOnce) {
    ::setenv(std::string(failed_update_variable).c_str(), "0.3.0", 1);
    // take_failed_update returns the value and removes the variable, so a second call finds
    // nothing.
    EXPECT_EQ(take_failed_update(), "0.3.0");
    EXPECT_EQ(::getenv(std::string(failed_update_variable).c_str()), nullptr);
    EXPECT_EQ(take_failed_update(), std::nullopt);
}

}  // namespace
}  // namespace lt::updater
