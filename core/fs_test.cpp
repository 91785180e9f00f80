#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/sync_journal.h"

namespace lt {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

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

    // A cache checked on every read is not worth a flush.
    auto cached = dir.path() / "chunk";
    test_support::start_sync_journal();
    ASSERT_TRUE(write_file_atomically(cached, "bytes", {}, Durability::checked_on_read));
    for (const auto& event : test_support::sync_journal())
        EXPECT_EQ(event.kind, test_support::SyncEvent::Kind::rename);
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

}  // namespace
}  // namespace lt
