/*
 * Tests the parallel intact check against the one-file file_is_intact. The files sit around the
 * hash-piece boundary and are each damaged in one place; a second test covers a check whose stop
 * is set before it starts.
 */
#include "client/engine/intact_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "client/engine/installed_verify.h"
#include "core/hash.h"
#include "tests/support/files.h"

namespace lt::engine {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_text;

std::string random_text(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string text(size, '\0');
    // Seeded, so each case's content is reproducible; using the case index as the seed makes each
    // file differ.
    for (auto& c : text) c = static_cast<char>(gen());
    return text;
}

// Files of one, several and no whole hash pieces, each intact or damaged in one place; the
// parallel check must judge every one as the one-file check does.
TEST(IntactCheck, JudgesEveryFileAsTheOneFileCheckDoes) {
    const TempDir temp;
    const fs::path& dir = temp.path();
    constexpr std::size_t piece = blake3_piece_size;
    struct Case {
        const char* name;
        std::size_t size;
        // What happens to the file after its entry was made.
        enum { none, flip_first, flip_middle, flip_last, truncate, remove, folder, pipe } harm;
        bool intact;
    };
    // With piece as the piece size, a file of piece bytes is hashed whole, and piece + 1 has one
    // whole piece and a one-byte tail. 5 * piece + 12345 has five whole pieces and a tail of
    // 12345. 4 * piece has three whole pieces and a full-piece tail, so its flipped last byte
    // lands in the tail.
    const Case cases[] = {
        {"empty", 0, Case::none, true},
        {"small", 1000, Case::none, true},
        {"small-flipped", 1000, Case::flip_middle, false},
        {"one-piece", piece, Case::none, true},
        {"one-piece-and-a-byte", piece + 1, Case::none, true},
        {"tail-flipped", piece + 1, Case::flip_last, false},
        {"many-pieces", 5 * piece + 12345, Case::none, true},
        {"first-piece-flipped", 5 * piece + 12345, Case::flip_first, false},
        {"middle-piece-flipped", 5 * piece + 12345, Case::flip_middle, false},
        {"exact-pieces", 4 * piece, Case::none, true},
        {"exact-pieces-last-flipped", 4 * piece, Case::flip_last, false},
        {"truncated", 3 * piece, Case::truncate, false},
        {"missing", 2 * piece, Case::remove, false},
        {"a-folder", 2 * piece, Case::folder, false},
        {"a-pipe", 10, Case::pipe, false},  // never waited on
    };
    std::vector<model::FileEntry> entries;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::string content = random_text(c.size, i);
        entries.push_back({c.name, c.size, blake3_hex(as_bytes(content)), false, {}});
        const fs::path path = dir / c.name;
        switch (c.harm) {
            case Case::flip_first:
                // Byte 7 lies in the first piece of the large files.
                content[7] ^= 1;
                break;
            case Case::flip_middle:
                content[content.size() / 2] ^= 1;
                break;
            case Case::flip_last:
                content.back() ^= 1;
                break;
            // The entry keeps the old size, so the file one byte shorter fails on size alone.
            case Case::truncate:
                content.pop_back();
                break;
            default:
                break;
        }
        if (c.harm == Case::folder)
            fs::create_directories(path);
        else if (c.harm == Case::pipe)
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else if (c.harm != Case::remove)
            write_text(path, content);
    }
    // A link to an intact file counts as that file.
    fs::create_symlink(dir / "many-pieces", dir / "link");
    // entries[6] is many-pieces; the copy keeps its size and hash under the link's path.
    entries.push_back(entries[6]);
    entries.back().path = "link";

    // checks holds pointers into entries, so entries must be complete before this loop; a later
    // push_back could move its elements.
    std::vector<IntactCheck> checks;
    for (const auto& entry : entries) checks.push_back({dir / entry.path, &entry});
    std::mutex mutex;
    // Counting calls per index catches a file reported twice or never.
    std::vector<int> seen(checks.size(), 0);
    std::vector<bool> intact(checks.size(), false);
    ASSERT_TRUE(check_intact(checks,
                             [&](std::size_t i, bool ok) {
                                 std::scoped_lock lock(mutex);
                                 ++seen[i];
                                 intact[i] = ok;
                             },
                             {}));
    for (std::size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(entries[i].path);
        EXPECT_EQ(seen[i], 1);
        EXPECT_EQ(intact[i], i < std::size(cases) ? cases[i].intact : true);
        // The parallel and one-file checks must agree, the link included.
        EXPECT_EQ(intact[i], file_is_intact(checks[i].path, entries[i]));
    }
}

TEST(IntactCheck, AStopSetBeforehandChecksNothing) {
    const TempDir temp;
    const std::string content = random_text(3 * blake3_piece_size, 1);
    write_text(temp.path() / "f", content);
    const model::FileEntry entry{"f", content.size(), blake3_hex(as_bytes(content)), false, {}};
    // Four checks of one file three pieces long. With the stop already set, no worker takes an
    // item, so nothing is reported and false comes back.
    const std::vector<IntactCheck> checks(4, IntactCheck{temp.path() / "f", &entry});
    std::stop_source stop;
    stop.request_stop();
    std::atomic<int> calls = 0;
    EXPECT_FALSE(check_intact(
        checks, [&](std::size_t, bool) { ++calls; }, stop.get_token()));
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace lt::engine
