/*
 * Exercises the file logger and the process-wide logging functions against the real file system.
 * Each fixture test builds a FileLogger on a temporary folder with a ManualClock fixed at one
 * instant, logs records, then reads the files back byte for byte. Rotation tests pre-fill the
 * current or generation files to sizes near the limit and check which file each line lands in.
 * Some tests change process-wide state (umask, descriptor limit, mount namespace in a forked
 * child, environment) and restore or isolate it before asserting. The last test needs a process
 * where init_logger has not yet run, since it first checks the behaviour before installation.
 */
#include "client/logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/sanitizers.h"

namespace lt::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Equal to the logger's limit of 2 << 20 bytes; the rotation tests size their files against it, so
// the two must change together.
constexpr std::uint64_t max_size = 2'097'152;

using test_support::TempDir;

// A file that cannot be read comes back as "<missing>" rather than throwing, so a comparison fails
// with a readable value; an existing empty file still reads as empty, which the filter test relies
// on.
std::string read(const fs::path& path) {
    auto text = lt::read_file(path);
    return text ? *text : "<missing>";
}

// Compares a file with `expected`, naming only the first difference (files here are megabytes).
testing::AssertionResult holds(const fs::path& path, const std::string& expected) {
    std::string text = read(path);
    if (text == expected)
        return testing::AssertionSuccess();
    // With both ranges given, mismatch stops at the shorter text, so when one text is a prefix of
    // the other `at` is the shorter length and that side's substr is empty.
    auto diff = std::mismatch(text.begin(), text.end(), expected.begin(), expected.end());
    auto at = static_cast<std::size_t>(diff.first - text.begin());
    return testing::AssertionFailure()
           << path.filename() << " has " << text.size() << " bytes, expected " << expected.size()
           << "; first difference at " << at << ": \"" << text.substr(at, 40) << "\" instead of \""
           << expected.substr(at, 40) << "\"";
}

// An ASSERT in a void helper only returns from the helper; the calling test records the failure
// and carries on.
void write(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(lt::write_file_atomically(path, text));
}

// The cast to the clock's own duration drops any precision finer than one tick, giving an exact
// instant to format.
std::chrono::system_clock::time_point at(std::chrono::sys_days day, std::chrono::nanoseconds t) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(day + t);
}

// The extra 999,999 ns past 42 ms shows that timestamps truncate rather than round: this instant
// prints with .042.
const auto sample_time = at(std::chrono::year{2026} / 3 / 1, 14h + 5min + 9s + 42'999'999ns);

class FileLoggerTest : public testing::Test {
protected:
    // Paths in the fixture's folder; tests that need a fresh folder per case make their own
    // TempDir instead.
    fs::path file(const char* name) const { return dir_.path() / name; }

    // A message that makes a line of exactly `size` bytes (an "INFO" line of target "client_lib").
    std::string message_for_line(std::size_t size, char fill = 'x') const {
        // The frame is the line with an empty message: timestamp, padded level, "app", ": " and
        // the newline. The clock only moves when advanced, so this frame matches that of the line
        // logged afterwards. `size` must be at least the frame length.
        std::size_t frame =
            compose_line(format_timestamp(clock_.wall_now()), Level::info, "client_lib", "").size();
        return std::string(size - frame, fill);
    }

    // A new fixture per test, so no log or generation file carries over between tests.
    TempDir dir_;
    // Fixed at sample_time until a test calls advance, so every timestamp is known in advance.
    ManualClock clock_{sample_time};
};

TEST(Logging, FilterFromEnvironment) {
    struct Case {
        const char* value;
        Level filter;
    };
    // Only the exact lowercase words debug and trace select a level; other case, leading spaces,
    // invalid bytes and other level names all give info.
    const Case cases[] = {
        {nullptr, Level::info},  {"", Level::info},      {"debug", Level::debug},
        {"trace", Level::trace}, {"DEBUG", Level::info}, {" debug", Level::info},
        {"info", Level::info},   {"warn", Level::info},  {"deb\xffug", Level::info},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE needs text, so a null value is shown as "(unset)".
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(filter_from_env(c.value), c.filter);
    }
}

TEST(Logging, WrittenTarget) {
    struct Case {
        const char* target;
        const char* written;
    };
    // The prefix must match as a whole: "client_li" is foreign and kept as it is.
    const Case cases[] = {
        {"client_lib", "app"},
        {"client_lib::links", "links"},
        {"client_lib::ui", "ui"},
        {"client_lib::library::engine", "library::engine"},
        {"client_lib::library::detect", "library::detect"},
        {"client_lib::::x", "x"},  // every leading "::" goes
        {"client_li", "client_li"},
        {"WebKit", "WebKit"},
        {"GLib-GIO", "GLib-GIO"},
    };
    for (const auto& c : cases) EXPECT_EQ(written_target(c.target), c.written) << c.target;
}

TEST(Logging, Timestamp) {
    // The other cases cover the last millisecond of a day and a leap day at midnight.
    EXPECT_EQ(format_timestamp(sample_time), "2026-03-01 14:05:09.042Z");  // truncated
    EXPECT_EQ(format_timestamp(at(std::chrono::year{1999} / 12 / 31, 23h + 59min + 59s + 999ms)),
              "1999-12-31 23:59:59.999Z");
    EXPECT_EQ(format_timestamp(at(std::chrono::year{2024} / 2 / 29, 0ns)),
              "2024-02-29 00:00:00.000Z");
    // Today's date, in the same form.
    std::string now = log_timestamp_now();
    // 24 characters: ten for the date, a space, twelve for the time with milliseconds, and the Z.
    // The real clock is used here, so only the shape is checked.
    EXPECT_EQ(now.size(), 24u);
    EXPECT_EQ(now.back(), 'Z');
}

TEST_F(FileLoggerTest, LinesHaveTheExactForm) {
    FileLogger logger(Level::trace, clock_);
    ASSERT_TRUE(logger.open(dir_.path()));
    logger.log(Level::info, "client_lib::links", "opening link loomtide://library");
    // One millisecond on, so the second and later lines show .043.
    clock_.advance(1ms);
    logger.log(Level::error, "client_lib", "boom");
    // CR and LF are folded one by one, so a CRLF pair gives two markers, and the trailing LF gives
    // one more, leaving a space before the real newline.
    logger.log(Level::warn, "GLib-GIO", "line one\r\nline two\n");
    // Both the query string and the bearer token are replaced by redact_secrets before the line is
    // composed.
    logger.log(Level::debug, "client_lib::library::detect",
               "GET https://h/v1/x?token=abc failed: Authorization: Bearer abc.def");
    // Braces are kept as they are because the message is a format argument, never a format string.
    logger.log(Level::trace, "client_lib::ui", "{not a format}");
    // Level names are right-aligned in five columns: INFO and WARN gain a leading space, ERROR,
    // DEBUG and TRACE none.
    EXPECT_EQ(read(file("loomtide.log")),
              "2026-03-01 14:05:09.042Z  INFO links: opening link loomtide://library\n"
              "2026-03-01 14:05:09.043Z ERROR app: boom\n"
              "2026-03-01 14:05:09.043Z  WARN GLib-GIO: line one \u23CE  \u23CE line two \u23CE \n"
              "2026-03-01 14:05:09.043Z DEBUG library::detect: GET https://h/v1/x?<redacted> "
              "failed: Authorization: Bearer <redacted>\n"
              "2026-03-01 14:05:09.043Z TRACE ui: {not a format}\n");
}

TEST_F(FileLoggerTest, FilterOwnAndForeignRecords) {
    struct Case {
        Level filter;
        Level level;
        const char* target;
        bool written;
    };
    // Own targets follow the logger's filter; foreign ones pass at warn and above whatever the
    // filter, so even a trace filter drops a foreign info record.
    const Case cases[] = {
        {Level::info, Level::debug, "client_lib::library", false},
        {Level::info, Level::info, "client_lib::library", true},
        {Level::info, Level::info, "WebKit", false},
        {Level::info, Level::warn, "WebKit", true},
        {Level::info, Level::error, "Gtk", true},
        {Level::debug, Level::debug, "client_lib", true},
        {Level::debug, Level::trace, "client_lib", false},
        {Level::trace, Level::trace, "client_lib::ui", true},
        {Level::trace, Level::info, "WebKit", false},  // foreign stays at warn and above
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << level_name(c.filter) << " " << level_name(c.level) << " " << c.target);
        // A fresh folder per case, so an empty file means exactly this case's record was dropped.
        TempDir dir;
        FileLogger logger(c.filter, clock_);
        ASSERT_TRUE(logger.open(dir.path()));
        // Checks both the decision and its effect, so enabled and log cannot disagree.
        EXPECT_EQ(logger.enabled(c.level, c.target), c.written);
        logger.log(c.level, c.target, "record");
        EXPECT_EQ(read(dir.path() / "loomtide.log").empty(), !c.written);
    }
}

TEST_F(FileLoggerTest, OpenAndPath) {
    FileLogger logger(Level::info, clock_);
    EXPECT_EQ(logger.file_path(), std::nullopt);
    // No file is open yet, so the record goes nowhere; neither file read later contains it.
    logger.log(Level::info, "client_lib", "before the file is open");  // dropped

    fs::path nested = dir_.path() / "a" / "logs";
    // A regular file where a parent folder is needed makes creating the folder fail, and the
    // failed open leaves the logger with no file.
    write(dir_.path() / "taken", "a file, not a folder");
    auto failed = logger.open(dir_.path() / "taken" / "logs");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "io");
    EXPECT_EQ(logger.file_path(), std::nullopt);

    ASSERT_TRUE(logger.open(nested));  // creates missing parents
    EXPECT_EQ(logger.file_path(), nested / "loomtide.log");
    logger.log(Level::info, "client_lib", "first");

    // A later open replaces the file; earlier content is appended to, not replaced.
    ASSERT_TRUE(logger.open(dir_.path()));
    logger.log(Level::info, "client_lib", "second");
    // Reopening the nested folder appends to its existing file, so it ends with first and third
    // while second stays in the fixture's folder.
    ASSERT_TRUE(logger.open(nested));
    logger.log(Level::info, "client_lib", "third");
    EXPECT_EQ(read(nested / "loomtide.log"),
              "2026-03-01 14:05:09.042Z  INFO app: first\n"
              "2026-03-01 14:05:09.042Z  INFO app: third\n");
    EXPECT_EQ(read(file("loomtide.log")), "2026-03-01 14:05:09.042Z  INFO app: second\n");
}

TEST_F(FileLoggerTest, FoldersAndFilesAreThisUsersAlone) {
    auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    // Both opens run under umask 022, and the old mask is restored before any ASSERT, since an
    // early return would otherwise leave it changed.
    mode_t old = ::umask(022);
    FileLogger logger(Level::info, clock_);
    fs::path nested = dir_.path() / "state" / "logs";
    auto opened = logger.open(nested);
    // A folder and a file that an older version left readable by everyone are closed up.
    fs::path older = dir_.path() / "older";
    fs::create_directories(older);
    ::chmod(older.c_str(), 0755);
    // The create mode of open only applies to new files, so this existing 0644 file checks that
    // open narrows an existing file's mode.
    write(older / "loomtide.log", "earlier\n");
    ::chmod((older / "loomtide.log").c_str(), 0644);
    FileLogger second(Level::info, clock_);
    auto reopened = second.open(older);
    ::umask(old);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(reopened);
    // The created parent is checked too, not only the leaf folder.
    for (const fs::path& folder : {dir_.path() / "state", nested, older}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(mode_of(folder), fs::perms(0700));
    }
    for (const fs::path& log : {nested / "loomtide.log", older / "loomtide.log"}) {
        SCOPED_TRACE(log.string());
        EXPECT_EQ(mode_of(log), fs::perms(0600));
    }
}

// Where someone else could have a say in the log folder, nothing of this user's is written
// through it: a link at the log's name is replaced by a file of the log's own (what it pointed
// to is left as it was), and a folder inside one that anyone may change is refused by name.
TEST_F(FileLoggerTest, TheLogGoesThroughNoLinkAndNoFolderOthersMayChange) {
    // The link target lies outside the log folder; its content and mode must stay as they are.
    const fs::path precious = dir_.path() / "precious";
    write(precious, "mine\n");
    ::chmod(precious.c_str(), 0644);
    const fs::path logs = dir_.path() / "logs";
    fs::create_directories(logs);
    fs::create_symlink(precious, logs / "loomtide.log");
    FileLogger logger(Level::info, clock_);
    // open_for_append refuses the link (ELOOP), unlinks it and creates a regular file in its
    // place.
    ASSERT_TRUE(logger.open(logs));
    logger.log(Level::info, "client_lib", "a line");
    EXPECT_TRUE(holds(precious, "mine\n"));
    EXPECT_EQ(fs::status(precious).permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_FALSE(fs::is_symlink(logs / "loomtide.log"));
    EXPECT_NE(read(logs / "loomtide.log").find("a line"), std::string::npos);

    // A world-writable parent (0777): make_own_folder refuses a log folder inside it, and the
    // message names both folders and the variable to set.
    const fs::path open = dir_.path() / "open";
    fs::create_directories(open);
    ::chmod(open.c_str(), 0777);
    FileLogger refused(Level::info, clock_);
    auto opened = refused.open(open / "logs");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message,
              "the log folder " + (open / "logs").native() + " is in " + open.native() +
                  ", which another user may change, so they could put something else in its "
                  "place; set XDG_STATE_HOME to a folder of your own and start again");
}

// The size of an existing file counts towards the limit: rotation comes when the next line would
// pass 2 MiB, not before.
TEST_F(FileLoggerTest, RotatesWhenTheNextLineWouldPassTheLimit) {
    struct Case {
        std::uint64_t existing;
        std::size_t line;
        bool rotates;
    };
    // With 2,097,000 bytes present, a 152-byte line ends exactly at 2,097,152 and fits, while 153
    // passes by one and rotates; the 3,000,000-byte line goes into an empty file, which never
    // rotates.
    const Case cases[] = {
        {2'097'000, 200, true},
        {2'097'000, 152, false},  // exactly 2 MiB afterwards
        {2'097'000, 153, true},
        {0, 3'000'000, false},  // an empty file takes any line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.existing << " + " << c.line);
        TempDir dir;
        std::string old(c.existing, 'o');
        // Written before open, so the logger learns this size from fstat when it opens the file.
        write(dir.path() / "loomtide.log", old);
        FileLogger logger(Level::info, clock_);
        ASSERT_TRUE(logger.open(dir.path()));
        std::string message = message_for_line(c.line);
        logger.log(Level::info, "client_lib", message);
        std::string line =
            compose_line(format_timestamp(sample_time), Level::info, "client_lib", message);
        // Guards message_for_line: were the frame measured wrong, the sizes above would not be the
        // ones tested.
        ASSERT_EQ(line.size(), c.line);
        if (c.rotates) {
            EXPECT_TRUE(holds(dir.path() / "loomtide.log", line));
            EXPECT_TRUE(holds(dir.path() / "loomtide.1.log", old));
        } else {
            EXPECT_TRUE(holds(dir.path() / "loomtide.log", old + line));
            EXPECT_FALSE(fs::exists(dir.path() / "loomtide.1.log"));
        }
    }
}

TEST_F(FileLoggerTest, RotationShiftsGenerationsAndDropsTheOldest) {
    // Ten bytes of room is less than any line, so the first line rotates.
    write(file("loomtide.log"), std::string(max_size - 10, 'c'));
    // Each generation holds its own name as content, so after the shift every file shows where it
    // came from.
    for (const char* name :
         {"loomtide.1.log", "loomtide.2.log", "loomtide.3.log", "loomtide.4.log"})
        write(file(name), name);
    FileLogger logger(Level::info, clock_);
    ASSERT_TRUE(logger.open(dir_.path()));
    logger.log(Level::info, "client_lib", "next");

    EXPECT_EQ(read(file("loomtide.log")), "2026-03-01 14:05:09.042Z  INFO app: next\n");
    EXPECT_TRUE(holds(file("loomtide.1.log"), std::string(max_size - 10, 'c')));
    EXPECT_EQ(read(file("loomtide.2.log")), "loomtide.1.log");
    EXPECT_EQ(read(file("loomtide.3.log")), "loomtide.2.log");
    EXPECT_EQ(read(file("loomtide.4.log")), "loomtide.3.log");
    // Five entries: the current file and four generations; the old fourth was deleted, not moved
    // to a fifth.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 5);
}

TEST_F(FileLoggerTest, RotationWithOnlyTheCurrentFile) {
    FileLogger logger(Level::info, clock_);
    ASSERT_TRUE(logger.open(dir_.path()));
    // Fills max_size - 100 bytes, so the next 200-byte line passes the limit and rotates with no
    // older generations present.
    std::string big = message_for_line(max_size - 100);
    logger.log(Level::info, "client_lib", big);
    logger.log(Level::info, "client_lib", message_for_line(200));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"loomtide.1.log", "loomtide.log"}));
    EXPECT_EQ(fs::file_size(file("loomtide.1.log")), max_size - 100);
    EXPECT_EQ(fs::file_size(file("loomtide.log")), 200u);
}

// Makes every later open() of this process fail (EMFILE) until it goes out of scope: the lowest
// free descriptor becomes the limit. Tests run single-threaded, so nothing else takes one.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // open returns the lowest free descriptor, so a soft limit set to that number makes every
        // later open fail with EMFILE while descriptors already open keep working.
        int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest_free);
        rlimit tight = saved_;
        // Only the soft limit is lowered; the hard limit stays, so the destructor can raise it
        // back.
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit saved_{};
};

// When the new file cannot be created after a rotation, lines keep going to the old file and
// only the open is retried: the generations are shifted once, not once per line.
TEST_F(FileLoggerTest, FailedReopenRetriesOnlyTheOpen) {
#if LT_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own";
#endif
    // 2,097,000 bytes plus the first 200-byte line passes the limit, forcing a rotation while no
    // descriptor can be opened.
    std::string old(2'097'000, 'o');
    write(file("loomtide.log"), old);
    for (const char* name :
         {"loomtide.1.log", "loomtide.2.log", "loomtide.3.log", "loomtide.4.log"})
        write(file(name), name);
    FileLogger logger(Level::info, clock_);
    ASSERT_TRUE(logger.open(dir_.path()));

    std::string during;
    {
        NoFreeDescriptors no_files;
        int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Without the limit the reopen would succeed and the test would prove nothing.
        ASSERT_LT(probe, 0) << "the descriptor limit did not take";
        for (int i = 1; i <= 6; ++i) {
            std::string message = i == 1 ? message_for_line(200) : fmt::format("line {}", i);
            logger.log(Level::info, "client_lib", message);
            during +=
                compose_line(format_timestamp(sample_time), Level::info, "client_lib", message);
        }
        // The path of the current file is still reported although no file exists there while the
        // reopen is pending.
        EXPECT_EQ(logger.file_path(), file("loomtide.log"));
    }
    // With descriptors free again this line's retry succeeds, and it starts the new current file.
    logger.log(Level::info, "client_lib", "after");

    EXPECT_EQ(read(file("loomtide.log")), "2026-03-01 14:05:09.042Z  INFO app: after\n");
    // Generation 1 holds the old content followed by all six lines written during the failure.
    EXPECT_TRUE(holds(file("loomtide.1.log"), old + during));
    EXPECT_EQ(read(file("loomtide.2.log")), "loomtide.1.log");
    EXPECT_EQ(read(file("loomtide.3.log")), "loomtide.2.log");
    EXPECT_EQ(read(file("loomtide.4.log")), "loomtide.3.log");
    // No fifth generation: the shift ran once, not once per line.
    EXPECT_FALSE(fs::exists(file("loomtide.5.log")));
}

// Lines of many threads, across several rotations: each lands whole in exactly one file, and
// no file passes the limit.
TEST_F(FileLoggerTest, ConcurrentLinesStayWholeAcrossRotations) {
    FileLogger logger(Level::info, clock_);
    ASSERT_TRUE(logger.open(dir_.path()));
    constexpr int threads = 4;
    // More than 5.8 MB at a 2 MiB limit needs at least two rotations, which the check for
    // generation 2 confirms.
    constexpr int lines = 6'000;  // about 5.8 MB: two rotations
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i)
                logger.log(Level::info, "client_lib::engine",
                           fmt::format("thread {} line {} {}", t, i, std::string(200, '-')));
        });
    }
    // Clearing the jthreads joins them all, so every line is written before any file is read.
    workers.clear();

    std::set<std::string> seen;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        // A file past the limit would mean a size check and its write were not done under the same
        // lock.
        EXPECT_LE(entry.file_size(), max_size) << entry.path().filename();
        std::istringstream in(read(entry.path()));
        for (std::string line; std::getline(in, line);) {
            // A torn or interleaved line fails this prefix or the dash suffix below; a line
            // written twice fails the insert.
            ASSERT_TRUE(line.starts_with("2026-03-01 14:05:09.042Z  INFO engine: thread "))
                << line.substr(0, 60);
            EXPECT_TRUE(line.ends_with(std::string(200, '-'))) << line.substr(0, 60);
            EXPECT_TRUE(seen.insert(line).second) << "written twice: " << line.substr(0, 60);
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * lines));
    EXPECT_TRUE(fs::exists(file("loomtide.2.log")));
}

// A line the disk has no room for is left out whole: no piece of it stays to glue the next
// line onto, and once there is room again the next line follows the last whole one.
TEST_F(FileLoggerTest, ALineThatDoesNotFitOnTheDiskIsLeftOutWhole) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small disk needs a mount namespace of its own";
    const fs::path folder = dir_.path() / "log";
    fs::create_directories(folder);
    const auto line = [](std::string_view message) {
        return compose_line(format_timestamp(sample_time), Level::info, "client_lib", message);
    };
    // The mount is made in a forked child so the namespace and small tmpfs never touch the test
    // process; results return as exit codes.
    pid_t child = ::fork();
    if (child == 0) {
        // Private recursive propagation keeps the 64 KiB tmpfs from showing outside the child;
        // exit code 77 means mounting was refused and becomes a skip.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("lt-small", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(77);
        FileLogger logger(Level::info, clock_);
        if (!logger.open(folder))
            ::_exit(2);
        logger.log(Level::info, "client_lib", "before");
        // Everything else the disk holds: the log's last block has a few KB free.
        {
            UniqueFd filler(::open((folder / "filler").c_str(), O_WRONLY | O_CREAT, 0600));
            const std::string block(4096, 'f');
            while (::write(filler.get(), block.data(), block.size()) > 0) {
            }
        }
        // 6000 bytes exceed the few KB left, so the write stops part-way and write_line truncates
        // the piece away.
        logger.log(Level::info, "client_lib", std::string(6000, 'x'));
        const bool left_out = read(folder / "loomtide.log") == line("before");
        // Frees the space so the next line can follow the last whole one.
        fs::remove(folder / "filler");
        logger.log(Level::info, "client_lib", "after");
        const bool follows = read(folder / "loomtide.log") == line("before") + line("after");
        ::_exit(!left_out ? 3 : !follows ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "mounting was refused here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: a piece of the line stayed; 4: the next line didn't "
                                         "follow the last whole one";
}

TEST(Logging, ProcessLoggerFromEnvironmentAndMacros) {
    // Before init_logger: nothing to log to, opening a file is a no-op.
    TempDir dir;
    EXPECT_EQ(log_file_path(), std::nullopt);
    EXPECT_TRUE(init_log_file(dir.path()));
    EXPECT_FALSE(fs::exists(dir.path() / "loomtide.log"));
    // No sink is installed yet, so even an error record for an own target is not enabled.
    EXPECT_FALSE(log::enabled(Level::error, "client_lib"));

    ::setenv("LOOMTIDE_LOG", "debug", 1);
    // Only the first call reads the environment; the trace value of the second is ignored, which
    // the dropped trace record below confirms.
    init_logger();
    ::setenv("LOOMTIDE_LOG", "trace", 1);
    init_logger();  // changes nothing
    ::unsetenv("LOOMTIDE_LOG");
    ASSERT_TRUE(init_log_file(dir.path()));
    EXPECT_EQ(log_file_path(), dir.path() / "loomtide.log");

    // The macros test the filter before evaluating their arguments, so the counter rises only for
    // the debug and the foreign warn records, reaching 2.
    int formatted = 0;  // how often an argument was evaluated
    constexpr std::string_view own = "client_lib::commands";
    LT_LOG_TRACE(own, "trace {}", fmt::format("{}", ++formatted));
    EXPECT_EQ(formatted, 0) << "below the filter: the arguments are never evaluated";
    LT_LOG_INFO("Gtk", "info {}", ++formatted);
    EXPECT_EQ(formatted, 0);
    LT_LOG_DEBUG(own, "debug {}", ++formatted);
    LT_LOG_WARN("Gtk", "warn {}", ++formatted);
    LT_LOG_ERROR(own, "plain text");
    // A direct log::record goes through the same foreign-target filter and newline folding as the
    // macros.
    log::record(Level::warn, "WebKit", "foreign\nrecord");
    log::record(Level::info, "WebKit", "dropped");
    flush_log();
    EXPECT_EQ(formatted, 2);

    std::string text = read(dir.path() / "loomtide.log");
    std::istringstream in(text);
    std::vector<std::string> tails;
    for (std::string line; std::getline(in, line);)
        tails.push_back(line.substr(25));  // after the timestamp
    EXPECT_EQ(tails, (std::vector<std::string>{"DEBUG commands: debug 1", " WARN Gtk: warn 2",
                                               "ERROR commands: plain text",
                                               " WARN WebKit: foreign \u23CE record"}));
}

}  // namespace
}  // namespace lt::logging
