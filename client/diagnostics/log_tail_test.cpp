/*
 * Tests recent_log_lines against files written into a temporary folder. Cases cover the forty-line
 * cut across the rotated and current files, a half-written or invalid current file, and missing
 * files. Other cases put a FIFO, a link to an endless device or an oversized sparse file at a log
 * file's name.
 */
#include "client/diagnostics/log_tail.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>

#include "tests/support/files.h"

namespace lt::diagnostics {
namespace {

class LogTail : public testing::Test {
protected:
    // Binary mode writes "\r\n" and raw bytes exactly as given.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    static std::string numbered(const std::string& prefix, int count) {
        std::string text;
        for (int i = 1; i <= count; ++i) text += prefix + std::to_string(i) + "\n";
        return text;
    }
    std::vector<std::string> tail() { return recent_log_lines(dir_ / "loomtide.log"); }

    test_support::TempDir temp_;
    // Declared after temp_, so the reference binds only once the folder exists.
    const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(LogTail, KeepsTheLastFortyLinesAcrossTheRotatedAndTheCurrentFile) {
    struct Case {
        int rotated, current;
        std::string first, last;
        std::size_t count;
    };
    // First case traced: 30 + 25 = 55 lines, 15 over the limit, so the 15 oldest rotated lines go
    // and "old 16" leads.
    const Case cases[] = {
        {30, 25, "old 16", "new 25", 40},  // 15 of the rotated file, then all 25
        {0, 40, "new 1", "new 40", 40},   {0, 41, "new 2", "new 41", 40},
        {39, 1, "old 1", "new 1", 40},    {0, 39, "new 1", "new 39", 39},
        {3, 0, "old 1", "old 3", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rotated << " + " << c.current);
        // A case without a rotated file must not see the previous case's file.
        std::filesystem::remove(dir_ / "loomtide.1.log");
        if (c.rotated)
            write("loomtide.1.log", numbered("old ", c.rotated));
        write("loomtide.log", numbered("new ", c.current));
        auto lines = tail();
        ASSERT_EQ(lines.size(), c.count);
        EXPECT_EQ(lines.front(), c.first);
        EXPECT_EQ(lines.back(), c.last);
    }
}

// The current file is cut at its last line feed, so the partial character never reaches the UTF-8
// check, and the carriage return before a line feed is dropped.
TEST_F(LogTail, AHalfWrittenLastLineDoesNotDropTheLog) {
    // The logger is in the middle of a multi-byte character: the bytes so far are not UTF-8.
    write("loomtide.log", "line 1 ⏎ ok\r\nline 2\n2026-12-13 half \xE2\x8F");
    EXPECT_EQ(tail(), (std::vector<std::string>{"line 1 ⏎ ok", "line 2"}));

    // Invalid UTF-8 inside a complete line leaves the whole file out, the rotated one stays.
    write("loomtide.1.log", "rotated\n");
    write("loomtide.log", "bad \xFF line\nline 2\n");
    EXPECT_EQ(tail(), std::vector<std::string>{"rotated"});
    // The rotated file is not cut at its last line feed, so a truncated character at the end of a
    // line leaves the whole file out.
    write("loomtide.1.log", "bad \xC3\n");
    write("loomtide.log", "fine\n");
    EXPECT_EQ(tail(), std::vector<std::string>{"fine"});
}

TEST_F(LogTail, MissingFilesAndNoLogFile) {
    EXPECT_TRUE(tail().empty());
    EXPECT_TRUE(recent_log_lines(std::nullopt).empty());
    // The last line is kept without a trailing line feed, and a blank line stays as an empty
    // string.
    write("loomtide.1.log", "only rotated\n\nafter a blank");
    EXPECT_EQ(tail(), (std::vector<std::string>{"only rotated", "", "after a blank"}));
}

// The log folder is the user's; something else at a log file's name is skipped at once.
TEST_F(LogTail, WhatIsNotALogFileIsSkippedWithoutWaiting) {
    // Reading a FIFO with no writer would block; release() unblocks it so that a stuck reader
    // thread can still finish after the failure.
    test_support::Fifo fifo(dir_ / "loomtide.1.log");
    std::filesystem::create_symlink("/dev/zero", dir_ / "loomtide.log");
    auto reading = std::async(std::launch::async, [&] { return tail(); });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        fifo.release();
        FAIL() << "the report waited on the log folder";
    }
    EXPECT_TRUE(reading.get().empty());

    std::filesystem::remove(dir_ / "loomtide.log");
    write("loomtide.log", "kept\n");
    // The file is well above the 16 MiB read cap, so it is left out rather than read.
    std::filesystem::resize_file(dir_ / "loomtide.log", 64 << 20);  // sparse
    EXPECT_TRUE(tail().empty());
}

}  // namespace
}  // namespace lt::diagnostics
