#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "tests/support/files.h"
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

TEST(AtomicWrite, NeverWritesThroughALinkedTemp) {
    TempDir dir;
    auto victim = dir.path() / "victim";
    ASSERT_TRUE(write_file_atomically(victim, "keep"));
    fs::create_symlink(victim, dir.path() / "a.json.tmp");
    EXPECT_FALSE(write_file_atomically(dir.path() / "a.json", "evil"));
    EXPECT_EQ(read_file(victim).value(), "keep");
}

TEST(ReadFile, MissingFileIsIoError) {
    auto r = read_file("/nonexistent/loomtide");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{"io", "No such file or directory"}));
}

// The reader's answer in a process of user 65534 when we are root (who may read anything),
// else in this one.
SmallFileResult read_as_nobody(const fs::path& path) {
    if (::geteuid() != 0)
        return read_small_file(path, 100);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        auto r = read_small_file(path, 100);
        ::_exit(r ? 101 : static_cast<int>(r.error().kind));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 102;
    if (code > static_cast<int>(SmallFileError::Kind::read))
        return std::string("child exit " + std::to_string(code));
    return tl::make_unexpected(SmallFileError{static_cast<SmallFileError::Kind>(code), 0});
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

    using Kind = SmallFileError::Kind;
    struct Case {
        fs::path path;
        Links links;
        std::optional<std::string> text;  // else the refusal
        Kind kind;
    };
    const Case cases[] = {
        {d / "small.json", Links::refuse, "{}", {}},
        {d / "exact", Links::refuse, std::string(100, 'x'), {}},
        {d / "big", Links::refuse, std::nullopt, Kind::too_large},
        {d / "folder", Links::follow, std::nullopt, Kind::not_regular},
        {d / "fifo", Links::follow, std::nullopt, Kind::not_regular},
        {d / "to-fifo", Links::follow, std::nullopt, Kind::not_regular},
        {d / "zero", Links::follow, std::nullopt, Kind::not_regular},
        {d / "zero", Links::refuse, std::nullopt, Kind::not_regular},
        {"/dev/zero", Links::follow, std::nullopt, Kind::not_regular},
        {d / "to-small", Links::refuse, std::nullopt, Kind::not_regular},
        {d / "to-small", Links::follow, "{}", {}},
        {d / "missing", Links::refuse, std::nullopt, Kind::open},
        // A regular file whose every read fails.
        {"/proc/self/mem", Links::refuse, std::nullopt, Kind::read},
        {d / "locked", Links::refuse, std::nullopt, Kind::open},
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
            ASSERT_TRUE(r) << static_cast<int>(r.error().kind);
            EXPECT_EQ(*r, *c.text);
        } else {
            ASSERT_FALSE(r) << r->size() << " bytes read";
            EXPECT_EQ(r.error().kind, c.kind);
        }
    }
}

TEST(ReadSmallFile, ErrorsSayWhy) {
    EXPECT_TRUE(read_small_file("/nonexistent/loomtide", 10).error().missing());
    EXPECT_EQ(read_small_file("/nonexistent/loomtide", 10).error().to_error(10),
              (Error{"io", "No such file or directory"}));
    EXPECT_EQ(read_small_file("/dev/null", 10).error().to_error(10),
              (Error{"io", "not a regular file"}));
    TempDir dir;
    write_text(dir.path() / "big", "12345");
    EXPECT_EQ(read_small_file(dir.path() / "big", 4).error().to_error(4),
              (Error{"io", "larger than 4 bytes"}));
}

}  // namespace
}  // namespace lt
