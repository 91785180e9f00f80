#include "core/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>

#include "tests/support/files.h"
#include "tests/support/squash_mount.h"
#include "tests/support/sync_journal.h"

namespace lt {
namespace {

namespace fs = std::filesystem;

using test_support::Fifo;
using test_support::TempDir;
using test_support::write_text;

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemp) {
    TempDir dir;
    auto target = dir.path() / "installed.json";
    ASSERT_TRUE(write_file_atomically(target, "old"));
    ASSERT_TRUE(write_file_atomically(target, "new content"));
    EXPECT_EQ(read_file(target).value(), "new content");
    EXPECT_FALSE(fs::exists(dir.path() / "installed.json.tmp"));
}

TEST(AtomicWrite, TheNewContentOutlivesAPowerCut) {
    TempDir dir;
    auto target = dir.path() / "installed.json";
    test_support::start_sync_journal();
    ASSERT_TRUE(write_file_atomically(target, "{}"));
    EXPECT_TRUE(test_support::published_durably(test_support::sync_journal(), target));
}

TEST(AtomicWrite, FailureKeepsOldContent) {
    TempDir dir;
    auto target = dir.path() / "store.json";
    ASSERT_TRUE(write_file_atomically(target, "old"));
    // The rename fails when the target became a non-empty folder; the old file stays readable
    // through its second name and no temporary file is left behind.
    fs::path other = dir.path() / "sub";
    fs::create_directories(other / "x");
    auto r = write_file_atomically(other, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "io");
    EXPECT_FALSE(fs::exists(dir.path() / "sub.tmp"));
    EXPECT_EQ(read_file(target).value(), "old");
}

// Content made a piece at a time replaces the file only once every piece is written: a
// failure part-way, of the maker or of the disk, leaves the old content and no temporary.
TEST(AtomicWrite, InPiecesAFailurePartWayKeepsTheOldContent) {
    TempDir dir;
    auto target = dir.path() / "pending.json";
    ASSERT_TRUE(write_file_atomically(target, "old"));
    auto r = write_file_atomically_in_pieces(target, [](const WritePiece& write) -> Result<void> {
        LT_TRY(write("new "));
        LT_TRY(write("content"));
        return fail("io", "No space left on device");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{"io", "No space left on device"}));
    EXPECT_EQ(read_file(target).value(), "old");
    EXPECT_FALSE(fs::exists(dir.path() / "pending.json.tmp"));

    // The disk itself refuses part-way (a file size limit stands in for a full disk).
    auto on_a_full_disk = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string piece(1024, 'x');
        auto written =
            write_file_atomically_in_pieces(target, [&](const WritePiece& write) -> Result<void> {
                for (int i = 0; i < 16; ++i) LT_TRY(write(piece));
                return {};
            });
        bool kept = !written && read_file(target).value_or("") == "old" &&
                    !fs::exists(dir.path() / "pending.json.tmp");
        std::_Exit(kept ? 0 : 1);
    };
    EXPECT_EXIT(on_a_full_disk(), ::testing::ExitedWithCode(0), "");

    ASSERT_TRUE(
        write_file_atomically_in_pieces(target, [](const WritePiece& write) -> Result<void> {
            for (const char* piece : {"{\"a\":", "1", "}"}) LT_TRY(write(piece));
            return {};
        }));
    EXPECT_EQ(read_file(target).value(), R"({"a":1})");
    EXPECT_FALSE(fs::exists(dir.path() / "pending.json.tmp"));
}

// Whatever someone left or planted at the temporary's name is taken away, never written
// through: a FIFO would block the writer for good (no log, no window), a link or a second name
// would carry the bytes into another file.
TEST(AtomicWrite, WhatStandsAtTheTemporaryNameIsReplacedNotWrittenThrough) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::function<void(const fs::path& temp, const fs::path& victim)> plant;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& temp, const fs::path&) { ::mkfifo(temp.c_str(), 0600); }},
        {"a link to another file",
         [](const fs::path& temp, const fs::path& victim) { fs::create_symlink(victim, temp); }},
        {"a hard link to another file",
         [](const fs::path& temp, const fs::path& victim) { fs::create_hard_link(victim, temp); }},
        {"a dangling link",
         [](const fs::path& temp, const fs::path& victim) {
             fs::create_symlink(victim.parent_path() / "nothing", temp);
         }},
        {"an earlier run's leftover",
         [](const fs::path& temp, const fs::path&) { write_text(temp, "half writ"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path target = dir.path() / "mimeapps.list";
        const fs::path temp = dir.path() / "mimeapps.list.tmp";
        const fs::path victim = dir.path() / "victim";
        write_text(victim, "keep");
        write_text(target, "old");
        c.plant(temp, victim);
        auto written =
            std::async(std::launch::async, [&] { return write_file_atomically(target, "new"); });
        UniqueFd unblock;  // a reader of a FIFO the write is stuck on, kept until it ends
        if (written.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the write blocked";
            unblock.reset(::open(temp.c_str(), O_RDONLY | O_NONBLOCK));
        }
        auto result = written.get();
        EXPECT_TRUE(result) << result.error().message;
        EXPECT_EQ(read_file(target).value_or(""), "new");
        EXPECT_EQ(read_file(victim).value(), "keep");
        EXPECT_FALSE(exists_no_follow(temp));
    }
}

TEST(ReadFile, MissingFileIsIoError) {
    auto r = read_file("/nonexistent/loomtide");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{"io", "No such file or directory"}));
}

// The reader's answer in a process of user 65534 when we are root (who may read anything),
// else in this one.
// The child reports the error code by its place in `codes`.
Result<std::string> read_as_nobody(const fs::path& path) {
    if (::geteuid() != 0)
        return read_small_file(path, 100);
    static constexpr std::array<std::string_view, 6> codes = {"not_found",   "open",      "inspect",
                                                              "not_regular", "too_large", "read"};
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        auto r = read_small_file(path, 100);
        if (r)
            ::_exit(101);
        auto place = std::find(codes.begin(), codes.end(), r.error().code);
        ::_exit(static_cast<int>(place - codes.begin()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 102;
    if (code >= static_cast<int>(codes.size()))
        return std::string("child exit " + std::to_string(code));
    return fail(std::string(codes[static_cast<std::size_t>(code)]), "");
}

// Whatever is planted at a name, the reader comes back at once with a refusal: it never waits
// on a FIFO, never reads a device and never reads past the caller's cap.
TEST(ReadSmallFile, ReadsOnlyRegularFilesWithinTheCap) {
    TempDir dir(TempDir::Access::everyone);
    const fs::path& d = dir.path();
    write_text(d / "small.json", "{}");
    write_text(d / "exact", std::string(100, 'x'));
    write_text(d / "big", std::string(101, 'x'));
    fs::create_directories(d / "folder");
    Fifo fifo(d / "fifo");
    fs::create_symlink("/dev/zero", d / "zero");
    fs::create_symlink(d / "fifo", d / "to-fifo");
    fs::create_symlink(d / "small.json", d / "to-small");
    write_text(d / "locked", "secret");
    fs::permissions(d / "locked", fs::perms::none);

    struct Case {
        fs::path path;
        Links links;
        std::optional<std::string> text;  // else the refusal's code
        std::string code;
    };
    const Case cases[] = {
        {d / "small.json", Links::refuse, "{}", {}},
        {d / "exact", Links::refuse, std::string(100, 'x'), {}},
        {d / "big", Links::refuse, std::nullopt, "too_large"},
        {d / "folder", Links::follow, std::nullopt, "not_regular"},
        {d / "fifo", Links::follow, std::nullopt, "not_regular"},
        {d / "to-fifo", Links::follow, std::nullopt, "not_regular"},
        {d / "zero", Links::follow, std::nullopt, "not_regular"},
        {d / "zero", Links::refuse, std::nullopt, "not_regular"},
        {"/dev/zero", Links::follow, std::nullopt, "not_regular"},
        {d / "to-small", Links::refuse, std::nullopt, "not_regular"},
        {d / "to-small", Links::follow, "{}", {}},
        {d / "missing", Links::refuse, std::nullopt, "not_found"},
        // A regular file whose every read fails.
        {"/proc/self/mem", Links::refuse, std::nullopt, "read"},
        {d / "locked", Links::refuse, std::nullopt, "open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto reading = std::async(std::launch::async, [&] {
            return c.path == d / "locked" ? read_as_nobody(c.path)
                                          : read_small_file(c.path, 100, c.links);
        });
        if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            fifo.release();
            ADD_FAILURE() << "the read did not come back";
            continue;
        }
        auto r = reading.get();
        if (c.text) {
            ASSERT_TRUE(r) << r.error().code;
            EXPECT_EQ(*r, *c.text);
        } else {
            ASSERT_FALSE(r) << r->size() << " bytes read";
            EXPECT_EQ(r.error().code, c.code);
        }
    }
}

TEST(ReadSmallFile, ErrorsSayWhy) {
    TempDir dir;
    write_text(dir.path() / "big", "12345");
    EXPECT_EQ(read_small_file("/nonexistent/loomtide", 10),
              fail("not_found", "No such file or directory"));
    EXPECT_EQ(read_small_file("/dev/null", 10), fail("not_regular", "not a regular file"));
    EXPECT_EQ(read_small_file(dir.path() / "big", 4), fail("too_large", "larger than 4 bytes"));
    // A regular file whose every read fails: the generic file layer's form, with the number.
    EXPECT_EQ(read_small_file("/proc/self/mem", 10),
              fail("read", "Input/output error (os error 5)"));
}

// A link counts as something there even when it leads nowhere: removing or replacing it is
// still the caller's business.
TEST(ExistsNoFollow, SeesLinksWithoutFollowingThem) {
    TempDir dir;
    write_text(dir.path() / "file", "x");
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    const std::pair<const char*, bool> cases[] = {
        {"file", true}, {"folder", true}, {"dangling", true}, {"missing", false}};
    for (auto [name, expected] : cases)
        EXPECT_EQ(exists_no_follow(dir.path() / name), expected) << name;
}

// Where folders are flushed by their names (a FUSE home), a folder removed since it was opened
// answers ENOENT: gone, it has nothing left to flush. Any other failure still counts.
TEST(SyncFolder, AFolderThatIsGoneCountsAsFlushed) {
    if (!test_support::SquashMount::available())
        GTEST_SKIP() << "needs root and FUSE for a file system of that kind";
    TempDir backing, mounted;
    fs::create_directories(backing.path() / "Maker/App");
    test_support::SquashMount mount(backing.path(), mounted.path(), {"--own"});
    ASSERT_TRUE(mount.mounted());
    for (const char* how : {"O_PATH", "O_RDONLY"}) {
        SCOPED_TRACE(how);
        const fs::path folder = mounted.path() / "Maker/App";
        fs::create_directories(folder);
        UniqueFd fd(
            ::open(folder.c_str(), (how[2] == 'P' ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_FALSE(sync_folder(fd.get()));
        fs::remove(folder);
        EXPECT_FALSE(sync_folder(fd.get())) << sync_folder(fd.get()).message();
    }
    EXPECT_TRUE(sync_folder(-1)) << "a descriptor that is no folder at all still fails";
}
}  // namespace
}  // namespace lt
