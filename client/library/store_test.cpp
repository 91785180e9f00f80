#include "client/library/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "client/library/library.h"
#include "client/library/test_support.h"
#include "core/unique_fd.h"
#include "tests/support/squash_mount.h"
#include "tests/support/sync_journal.h"

namespace lt::library {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using model::Channel;
using model::InstallTarget;

constexpr std::string_view installed_golden = R"({
  "a": {
    "slug": "a",
    "name": "Aria",
    "kind": "plugin",
    "channel": "beta",
    "build_id": "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
    "version": "2.1.0",
    "size": 4096,
    "launch_path": null,
    "launch_args": [],
    "locations": [
      "/sandbox/VST3/Aria.vst3"
    ],
    "targets": [
      "VST3",
      "CLAP"
    ],
    "installed_at": 1740830400
  },
  "ab": {
    "slug": "ab",
    "name": "Ab",
    "kind": "app",
    "channel": "stable",
    "build_id": "00000000-0000-0000-0000-000000000000",
    "version": "1.0.0",
    "size": 0,
    "launch_path": "Applications/Ab/ab",
    "launch_args": [
      "--safe"
    ],
    "locations": [],
    "targets": [],
    "installed_at": 0
  },
  "b": {
    "slug": "b",
    "name": "B",
    "kind": "app",
    "channel": "stable",
    "build_id": "00000000-0000-0000-0000-000000000000",
    "version": "1.0.0",
    "size": 0,
    "launch_path": null,
    "launch_args": [],
    "locations": [],
    "targets": [],
    "installed_at": 0
  }
})";

constexpr std::string_view prefs_golden = R"({
  "fresh": {
    "channel": "internal",
    "targets": null
  },
  "tandrel": {
    "channel": null,
    "targets": [],
    "desktop_shortcut": true
  }
})";

model::InstalledProduct aria() {
    model::InstalledProduct p = installed_record("a", "Aria");
    p.kind = model::Kind::plugin;
    p.channel = Channel::beta;
    p.build_id = *read_uuid_text("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    p.version = "2.1.0";
    p.size = 4096;
    p.locations = {"/sandbox/VST3/Aria.vst3"};
    p.targets = {InstallTarget::vst3, InstallTarget::clap};
    p.installed_at = 1740830400;
    return p;
}

struct StoreFixture : ::testing::Test {
    fs::path file(std::string_view name) const { return dir.path() / "data" / name; }

    TempDir dir;
    LogLines log;
};

TEST_F(StoreFixture, FilesAreWrittenByteForByte) {
    InstalledStore installed(file("installed.json"));
    model::InstalledProduct ab = installed_record("ab", "Ab");
    ab.launch_path = "Applications/Ab/ab";
    ab.launch_args = {"--safe"};
    // Put out of order: the file is in byte order of the slugs (a < ab < b).
    ASSERT_TRUE(installed.put("b", installed_record("b", "B")));
    ASSERT_TRUE(installed.put("a", aria()));
    ASSERT_TRUE(installed.put("ab", ab));
    EXPECT_EQ(read_text(file("installed.json")), installed_golden);
    EXPECT_FALSE(fs::exists(file("installed.json.tmp")));

    PrefsStore prefs(file("prefs.json"));
    ASSERT_TRUE(
        prefs.put("tandrel", model::Prefs{std::nullopt, std::vector<InstallTarget>{}, true}));
    ASSERT_TRUE(prefs.put("fresh", model::Prefs{Channel::internal, std::nullopt, std::nullopt}));
    EXPECT_EQ(read_text(file("prefs.json")), prefs_golden);

    SettingsFile settings(file("settings.json"));
    const std::pair<std::optional<bool>, std::string_view> lines[] = {
        {true, "{\n  \"auto_update\": true\n}"},
        {false, "{\n  \"auto_update\": false\n}"},
        {std::nullopt, "{\n  \"auto_update\": null\n}"},
    };
    for (const auto& [value, text] : lines) {
        ASSERT_TRUE(settings.save(model::Settings{value}));
        EXPECT_EQ(read_text(file("settings.json")), text);
    }

    // Empty stores; removing what isn't there still rewrites the file.
    ASSERT_TRUE(installed.remove("a"));
    ASSERT_TRUE(installed.remove("ab"));
    ASSERT_TRUE(installed.remove("b"));
    ASSERT_TRUE(installed.remove("never"));
    EXPECT_EQ(read_text(file("installed.json")), "{}");

    // What was written reads back the same.
    PrefsStore reread(file("prefs.json"));
    EXPECT_EQ(reread.all(), prefs.all());
    EXPECT_TRUE(log.take().empty());
}

TEST_F(StoreFixture, MissingFilesStartEmptyWithoutAWord) {
    Library library(dir.path() / "data", sandbox_locations(dir.path() / "root"));
    EXPECT_TRUE(library.installed().all().empty());
    EXPECT_TRUE(library.prefs().all().empty());
    EXPECT_EQ(library.settings().get(), model::Settings{});
    EXPECT_FALSE(fs::exists(dir.path() / "data"));  // nothing is written until something changes
    EXPECT_TRUE(log.take().empty());
}

TEST_F(StoreFixture, BrokenFilesAreSetAsideBeforeAnythingOverwritesThem) {
    struct Case {
        std::string name;
        std::string content;  // empty: the path is a folder, which cannot be read
        std::string why;
    };
    const Case cases[] = {
        {"installed.json", "{\"a\": {\"slug\": \"a\"", "EOF while parsing"},  // torn by a crash
        {"installed.json", R"({"x": {"slug": 1}})", "invalid type"},          // one bad record
        {"prefs.json", "[1, 2]", "invalid type"},                             // another shape
        {"settings.json", "{\"auto_update\": 3}", "invalid type"},
        {"installed.json", "", "not a regular file"},  // unreadable
        {"settings.json", "", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " holding " + c.content);
        TempDir data;
        fs::path target = data.path() / c.name;
        if (c.content.empty()) {
            write_text(target / "inside", "kept");
        } else {
            write_text(target, c.content);
        }
        Library library(data.path(), sandbox_locations(data.path() / "root"));
        fs::path aside = data.path() / (c.name + ".broken");
        if (c.content.empty())
            EXPECT_EQ(read_text(aside / "inside"), "kept");
        else
            EXPECT_EQ(read_text(aside), c.content);
        std::vector<std::string> lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("WARN library: " + target.string())) << lines[0];
        EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("moved aside as " + c.name + ".broken"), std::string::npos);

        // The next save writes a fresh file beside the one set aside.
        ASSERT_TRUE(library.installed().put("b", installed_record("b", "B")));
        ASSERT_TRUE(library.prefs().put("b", model::Prefs{}));
        ASSERT_TRUE(library.settings().save(model::Settings{true}));
        EXPECT_TRUE(fs::is_regular_file(target));
        EXPECT_TRUE(fs::exists(aside));
    }

    // Whatever stands in a data file's place, the library opens at once and sets it aside.
    enum class Plant { fifo, zero_link, oversized };
    const std::pair<Plant, std::string> planted[] = {
        {Plant::fifo, "not a regular file"},
        {Plant::zero_link, "not a regular file"},
        {Plant::oversized, "larger than 33554432 bytes"},
    };
    for (const auto& [plant, why] : planted) {
        SCOPED_TRACE(why);
        TempDir data;
        fs::path prefs = data.path() / "prefs.json";
        std::optional<test_support::Fifo> fifo;
        if (plant == Plant::fifo) {
            fifo.emplace(prefs);
        } else if (plant == Plant::zero_link) {
            fs::create_symlink("/dev/zero", prefs);
        } else {
            write_text(prefs, "{}");
            fs::resize_file(prefs, max_data_file_size + 1);  // sparse
        }
        auto opening = std::async(std::launch::async, [&] {
            return std::make_unique<Library>(data.path(), sandbox_locations(data.path()));
        });
        if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            if (fifo)
                fifo->release();
            ADD_FAILURE() << "the library did not open";
            continue;
        }
        EXPECT_TRUE(opening.get()->prefs().all().empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(prefs)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(data.path() / "prefs.json.broken")));
        std::vector<std::string> lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];
    }

    // A second broken file of the same name does not replace the first one set aside.
    TempDir data;
    write_text(data.path() / "prefs.json", "first");
    { Library once(data.path(), sandbox_locations(data.path())); }
    write_text(data.path() / "prefs.json", "second");
    { Library twice(data.path(), sandbox_locations(data.path())); }
    EXPECT_EQ(read_text(data.path() / "prefs.json.broken"), "first");
    EXPECT_EQ(read_text(data.path() / "prefs.json.broken-2"), "second");
}

// On a file system that can't rename without replacing (sshfs and bindfs answer EINVAL to the
// flag), broken files are set aside all the same, never over one set aside before: a file, and
// a folder, which can't have a second name.
TEST_F(StoreFixture, BrokenFilesAreSetAsideWhereRenamesCantRefuseToReplace) {
    if (!test_support::SquashMount::available())
        GTEST_SKIP() << "needs root and FUSE for a file system of that kind";
    TempDir backing, mounted;
    write_text(backing.path() / "installed.json", "{\"a\": {\"slug\": \"a\"");
    write_text(backing.path() / "installed.json.broken", "set aside before");
    write_text(backing.path() / "prefs.json" / "inside", "kept");
    test_support::SquashMount mount(backing.path(), mounted.path(), {"--own", "--no-rename-flags"});
    ASSERT_TRUE(mount.mounted());
    const fs::path data = mounted.path();
    {
        Library library(data, sandbox_locations(data / "root"));
        EXPECT_TRUE(library.installed().all().empty());
        ASSERT_TRUE(library.installed().put("b", installed_record("b", "B")));
    }
    EXPECT_EQ(read_text(data / "installed.json.broken"), "set aside before");
    EXPECT_EQ(read_text(data / "installed.json.broken-2"), "{\"a\": {\"slug\": \"a\"");
    EXPECT_EQ(read_text(data / "prefs.json.broken" / "inside"), "kept");
    EXPECT_FALSE(fs::exists(data / "prefs.json"));
    for (const std::string& line : log.take())
        EXPECT_NE(line.find("moved aside as"), std::string::npos) << line;
}

// Aria's record as installed.json holds it, less its closing brace.
std::string aria_members() {
    const std::size_t from = installed_golden.find(R"("a": {)");
    return std::string(installed_golden.substr(from, installed_golden.find("\n  },", from) - from));
}

// A newer launcher's records are kept as it wrote them. Members of a record that this version
// doesn't know go back into the file with the record, whatever else is saved; a store with a
// format version beside its records is read, but never set aside as damaged nor written over.
TEST_F(StoreFixture, WhatANewerLauncherWroteIsKeptAsItIs) {
    const std::string newer_members = R"(,
    "origin": {
      "store": "guild"
    },
    "seats": [
      2
    ]
  })";
    {
        write_text(file("installed.json"), "{\n  " + aria_members() + newer_members + "\n}");
        InstalledStore installed(file("installed.json"));
        ASSERT_EQ(installed.get("a"), aria());
        ASSERT_TRUE(installed.put("b", installed_record("b", "B")));
        const std::string text = read_text(file("installed.json"));
        EXPECT_TRUE(text.starts_with("{\n  " + aria_members() + newer_members + ",\n  \"b\": {"))
            << text;
        // Its own change to Aria keeps them too; its uninstall takes them with the record.
        model::InstalledProduct updated = aria();
        updated.version = "2.2.0";
        ASSERT_TRUE(installed.put("a", updated));
        EXPECT_NE(read_text(file("installed.json")).find(newer_members), std::string::npos);
        EXPECT_EQ(InstalledStore(file("installed.json")).get("a"), updated);
        ASSERT_TRUE(installed.remove("a"));
        EXPECT_EQ(read_text(file("installed.json")).find("origin"), std::string::npos);
    }
    {
        write_text(file("settings.json"), R"({"auto_update": false, "theme": {"x": [1]}})");
        SettingsFile settings(file("settings.json"));
        ASSERT_TRUE(settings.save(model::Settings{true}));
        EXPECT_EQ(read_text(file("settings.json")), R"({
  "auto_update": true,
  "theme": {
    "x": [
      1
    ]
  }
})");
    }
    EXPECT_TRUE(log.take().empty());

    // A format of its own: "version" beside the records.
    const std::string newer_format = "{\n  \"version\": 2,\n  " + aria_members() +
                                     "\n  },\n  \"z\": {\"slug\": \"z\", \"shape\": 1}\n}";
    write_text(file("installed.json"), newer_format);
    InstalledStore installed(file("installed.json"));
    EXPECT_EQ(installed.all(), (InstalledStore::Map{{"a", aria()}}));
    const Error refused{"records_newer",
                        "installed.json was written by a newer version of Loomtide, so this "
                        "version leaves it as it is: update Loomtide to make this change."};
    auto put = installed.put("b", installed_record("b", "B"));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message, refused.message);
    EXPECT_EQ(put.error().code, refused.code);
    EXPECT_FALSE(installed.writable());
    // A refused change changes nothing, in memory as on disk.
    EXPECT_EQ(installed.all(), (InstalledStore::Map{{"a", aria()}}));
    EXPECT_FALSE(installed.assign("b", installed_record("b", "B")));
    EXPECT_EQ(installed.all(), (InstalledStore::Map{{"a", aria()}}));
    EXPECT_EQ(read_text(file("installed.json")), newer_format);
    EXPECT_FALSE(fs::exists(file("installed.json.broken")));
    EXPECT_EQ(log.take(), std::vector<std::string>{
                              "WARN library: " + file("installed.json").string() +
                              " was written by a newer version of Loomtide: it is kept as it is, "
                              "and changes to it are refused"});
}

// A choice whose save fails is taken back: memory never holds a choice the file doesn't.
TEST_F(StoreFixture, AFailedSaveTakesTheChangeBack) {
    PrefsStore prefs(file("later") / "prefs.json");
    ASSERT_TRUE(prefs.writable());
    // The data folder's place is taken by a file once the store is read.
    write_text(file("later"), "");
    EXPECT_FALSE(prefs.put("a", model::Prefs{model::Channel::beta, std::nullopt, std::nullopt}));
    EXPECT_EQ(prefs.all(), PrefsStore::Map{});
    log.take();
}

// Plan files name the helper's report socket, and the stores say what is installed: the data
// folder is made this user's alone, and one an older version left open is closed. A data folder
// made on the first start is flushed into its parent, and so is the folder above it that it
// needed: the records written there later outlive a power cut with it.
TEST_F(StoreFixture, TheDataFolderIsThisUsersAlone) {
    TempDir home;
    const fs::path fresh = home.path() / "share" / "loomtide";
    test_support::start_sync_journal();
    open_library_store(fresh, sandbox_locations(home.path() / "root"));
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_TRUE(test_support::made_durably(test_support::sync_journal(), fresh));
    EXPECT_TRUE(test_support::made_durably(test_support::sync_journal(), fresh.parent_path()));

    // A library whose first save makes the folder.
    const fs::path first_save = home.path() / "first-save";
    test_support::start_sync_journal();
    Library saved(first_save, sandbox_locations(home.path() / "root"));
    ASSERT_TRUE(saved.installed().put("b", installed_record("b", "B")));
    EXPECT_TRUE(test_support::made_durably(test_support::sync_journal(), first_save));

    const fs::path old = home.path() / "old";
    fs::create_directories(old);
    fs::permissions(old, fs::perms(0755));
    write_text(old / "prefs.json", R"({"a": {"channel": "beta"}})");
    auto library = open_library_store(old, sandbox_locations(home.path() / "root"));
    EXPECT_EQ(fs::status(old).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_EQ(library->prefs().all().size(), 1u);
}

// The helper refuses staged files and plans reached through a link: a home moved to another
// disk and linked back still hands it paths without one.
TEST_F(StoreFixture, TheDataFolderIsUsedByItsRealPath) {
    TempDir root;
    fs::create_directories(root.path() / "disk2" / "ana");
    fs::create_directory_symlink(root.path() / "disk2" / "ana", root.path() / "home");
    auto library = open_library_store(root.path() / "home" / ".local" / "share" / "loomtide",
                                      sandbox_locations(root.path() / "root"));
    const fs::path real = fs::canonical(root.path()) / "disk2" / "ana" / ".local" / "share";
    EXPECT_EQ(library->products_dir, real / "loomtide" / "products");
    EXPECT_EQ(library->helper_dir, real / "loomtide" / "helper");
}

TEST_F(StoreFixture, SettingsReadTheDocumentedForms) {
    struct Case {
        std::string_view text;
        std::optional<bool> value;
    };
    const Case cases[] = {
        {R"({"auto_update": true})", true},
        {R"( {"auto_update": false, "theme": {"x": [1]}} )", false},  // others skipped
        {R"({"auto_update": null})", std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {"[true]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        TempDir data;
        write_text(data.path() / "settings.json", c.text);
        SettingsFile settings(data.path() / "settings.json");
        EXPECT_EQ(settings.get().auto_update, c.value);
        EXPECT_FALSE(fs::exists(data.path() / "settings.json.broken"));
    }
}

TEST_F(StoreFixture, UnwritableRecordIsRefusedBeforeMemory) {
    InstalledStore installed(file("installed.json"));
    ASSERT_TRUE(installed.put("a", aria()));
    model::InstalledProduct bad = installed_record("bad", "Bad");
    bad.locations = {fs::path("/sandbox/\xff\xfe")};
    auto refused = installed.put("bad", bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (Error{"io", "path contains invalid UTF-8 characters"}));
    EXPECT_FALSE(installed.get("bad"));
    // Later saves of other products still work.
    ASSERT_TRUE(installed.put("b", installed_record("b", "B")));
    EXPECT_EQ(InstalledStore(file("installed.json")).all(), installed.all());
}

TEST_F(StoreFixture, OverlappingSavesEndWithTheLatestState) {
    InstalledStore installed(file("installed.json"));
    constexpr int rounds = 60;
    auto saver = [&](std::string slug) {
        for (int i = 0; i < rounds; ++i) {
            model::InstalledProduct p = installed_record(slug, slug);
            p.size = static_cast<std::uint64_t>(i);
            ASSERT_TRUE(installed.put(slug, p));
        }
    };
    std::thread one(saver, "one"), two(saver, "two");
    std::thread reader([&] {
        for (int i = 0; i < rounds; ++i) (void)installed.all();  // never waits for a write
    });
    one.join();
    two.join();
    reader.join();
    InstalledStore reread(file("installed.json"));
    EXPECT_EQ(reread.all(), installed.all());
    EXPECT_EQ(reread.get("one")->size, rounds - 1u);
    EXPECT_EQ(reread.get("two")->size, rounds - 1u);
}

// Two computers on one home, each with its own launcher on one data folder: what one saves is
// never lost to the other's save, and each takes in the other's changes as it saves.
TEST_F(StoreFixture, TwoLaunchersOnOneDataFolderLoseNoRecords) {
    InstalledStore here(file("installed.json"));
    InstalledStore there(file("installed.json"));
    ASSERT_TRUE(here.put("x", installed_record("x", "X")));
    ASSERT_TRUE(there.put("y", installed_record("y", "Y")));
    EXPECT_TRUE(InstalledStore(file("installed.json")).get("x"));
    EXPECT_TRUE(there.get("x"));
    // A record the other removed stays removed; one this side changes again is this side's.
    ASSERT_TRUE(there.remove("x"));
    model::InstalledProduct y = installed_record("y", "Y");
    y.version = "2.0.0";
    ASSERT_TRUE(here.put("y", y));
    InstalledStore reread(file("installed.json"));
    EXPECT_EQ(reread.all(), here.all());
    EXPECT_FALSE(reread.get("x"));
    EXPECT_EQ(reread.get("y")->version, "2.0.0");

    // Saves of both at once, as each computer's jobs end: every record is there at the end.
    constexpr int rounds = 40;
    auto saver = [&](InstalledStore& store, std::string prefix) {
        for (int i = 0; i < rounds; ++i) {
            std::string slug = prefix + std::to_string(i);
            ASSERT_TRUE(store.put(slug, installed_record(slug, slug)));
        }
    };
    std::thread one(saver, std::ref(here), "h"), two(saver, std::ref(there), "t");
    one.join();
    two.join();
    EXPECT_EQ(InstalledStore(file("installed.json")).all().size(), 2u * rounds + 1);
    EXPECT_FALSE(fs::exists(file("installed.json.lock")));
}

// A launcher that ended while saving leaves its lock file: the next save waits for it to stay
// as it was for a while, then takes it over.
TEST_F(StoreFixture, ALockLeftByALauncherThatEndedIsTakenOver) {
    fs::create_directories(dir.path() / "data");
    std::ofstream(file("installed.json.lock")).close();
    InstalledStore installed(file("installed.json"), 300ms);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(installed.put("x", installed_record("x", "X")));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_TRUE(InstalledStore(file("installed.json")).get("x"));
    EXPECT_FALSE(fs::exists(file("installed.json.lock")));
    std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("was left by a launcher that ended while saving"), std::string::npos);
}

// The thread's current system call, as /proc shows it: its number, or "running".
std::string current_syscall(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string word;
    in >> word;
    return word;
}

// A settings save waits on the disk under a lock of its own: a reader of the setting (every
// progress snapshot reads it, with the chunk tasks waiting behind) goes on meanwhile.
TEST_F(StoreFixture, ASettingsSaveOnItsWayToDiskHoldsUpNoReader) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "fanotify needs root";
    SettingsFile settings(file("settings.json"));
    ASSERT_TRUE(settings.save(model::Settings{false}));
    // Every open in the data folder waits for the test's answer: the save's creation of its
    // temporary file among them.
    UniqueFd watch(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY));
    ASSERT_TRUE(watch) << std::strerror(errno);
    ASSERT_EQ(::fanotify_mark(watch.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                              AT_FDCWD, file("settings.json").parent_path().c_str()),
              0);
    std::atomic<pid_t> saver{0};
    auto saving = std::async(std::launch::async, [&] {
        saver = ::gettid();
        return settings.save(model::Settings{true});
    });
    const std::string in_open = std::to_string(SYS_openat);
    for (int i = 0; i < 10000 && (saver == 0 || current_syscall(saver) != in_open); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(current_syscall(saver), in_open) << "the save never reached the disk";

    auto reading = std::async(std::launch::async, [&] { return settings.get(); });
    const bool answered = reading.wait_for(10s) == std::future_status::ready;
    // Let the save go on either way: every open waiting, and every later one, is allowed.
    std::atomic<bool> saved = false;
    std::thread allow([&] {
        while (!saved) {
            pollfd p{watch.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
                fanotify_response yes{event->fd, FAN_ALLOW};
                (void)!::write(watch.get(), &yes, sizeof yes);
                ::close(event->fd);
            }
        }
    });
    auto saved_settings = saving.get();
    saved = true;
    allow.join();
    EXPECT_TRUE(answered) << "the reader waited for the save";
    EXPECT_EQ(reading.get(), model::Settings{false}) << "not current before it is on disk";
    ASSERT_TRUE(saved_settings) << saved_settings.error().message;
    EXPECT_EQ(settings.get(), model::Settings{true});
}

TEST_F(StoreFixture, FailedWriteKeepsTheOldFile) {
    // The data folder's place is taken by a file: nothing can be written below it.
    write_text(dir.path() / "blocked", "x");
    InstalledStore installed(dir.path() / "blocked" / "installed.json");
    auto failed = installed.put("a", aria());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "io");
    // A store that can't be saved refuses the change before it is made.
    EXPECT_FALSE(installed.get("a"));

    SettingsFile settings(dir.path() / "blocked" / "settings.json");
    ASSERT_FALSE(settings.save(model::Settings{true}));
    EXPECT_EQ(settings.get(), model::Settings{});  // the old value stays current
}

// A rename over a mount point fails (EBUSY) while the folder stays writable, so this runs in a
// child with a private mount namespace.
TEST_F(StoreFixture, FailedRenameLeavesTheOldFileAndReportsIo) {
    fs::path target = file("installed.json");
    {
        InstalledStore first(target);
        ASSERT_TRUE(first.put("a", aria()));
    }
    const std::string before = read_text(target);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(77);
        InstalledStore store(target);
        auto failed = store.put("b", installed_record("b", "B"));
        bool ok =
            !failed && failed.error().code == "io" && store.get("b") && read_text(target) == before;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text(target), before);
}

}  // namespace
}  // namespace lt::library
