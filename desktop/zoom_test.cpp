/*
 * Tests next_zoom against a table of start levels and keys, then the round trip through
 * write_zooms and read_zooms. Each file test works in its own temporary folder, which is removed
 * both before and after it runs.
 */
#include "desktop/zoom.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fs.h"

namespace lt::desktop {
namespace {

TEST(Zoom, KeysStepThroughTheLevelsAndStopAtTheEnds) {
    struct Case {
        double from;
        ZoomKey key;
        double to;
    };
    const Case cases[] = {
        {1.0, ZoomKey::in, 1.1},
        {1.1, ZoomKey::in, 1.25},
        {2.5, ZoomKey::in, 3.0},
        {3.0, ZoomKey::in, 3.0},
        {1.0, ZoomKey::out, 0.9},
        {0.67, ZoomKey::out, 0.5},
        {0.5, ZoomKey::out, 0.5},
        {2.5, ZoomKey::reset, 1.0},
        {0.5, ZoomKey::reset, 1.0},
        // Between two steps (a level kept by another version): on to the next step either way.
        {1.3, ZoomKey::in, 1.5},
        {1.3, ZoomKey::out, 1.25},
        // A level written back as text comes back a hair off its step.
        {0.6700001, ZoomKey::out, 0.5},
        {1.0999999, ZoomKey::in, 1.25},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(next_zoom(c.from, c.key), c.to)
            << "from " << c.from << " key " << static_cast<int>(c.key);
}

class ZoomFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep concurrent runs and separate tests off each
        // other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("lt-zoom-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left behind by an earlier run, so the first read finds no file.
        std::filesystem::remove_all(dir_);
        // The "state" folder doesn't exist yet, so the write must create it.
        file_ = dir_ / "state" / "zoom.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write_text(const std::string& text) {
        std::filesystem::create_directories(file_.parent_path());
        std::ofstream(file_) << text;
    }

    std::filesystem::path dir_, file_;
};

TEST_F(ZoomFile, KeepsEachWindowsLevelAndLeavesOutThoseAtOneHundred) {
    ASSERT_TRUE(write_zooms(file_, {{"main", 1.25}, {"other", 1.0}, {"small", 0.67}}));
    // The compact writer puts keys in the map's order, and the entry at 1.0 is absent.
    EXPECT_EQ(read_file(file_).value(), R"({"main":1.25,"small":0.67})");
    EXPECT_EQ(read_zooms(file_), (Zooms{{"main", 1.25}, {"small", 0.67}}));

    // Back at 100% for every window: nothing is kept.
    ASSERT_TRUE(write_zooms(file_, {{"main", 1.0}}));
    // With every window back at 100%, the file holds an empty object rather than being removed.
    EXPECT_EQ(read_file(file_).value(), "{}");
    EXPECT_EQ(read_zooms(file_), Zooms{});
}

TEST_F(ZoomFile, WhatDoesNotReadAsALevelCountsAsOneHundred) {
    EXPECT_EQ(read_zooms(file_), Zooms{}) << "no file yet";
    struct Case {
        const char* text;
        Zooms zooms;
    };
    const Case cases[] = {
        {"", {}},
        {"not json", {}},
        {"[1.5]", {}},
        {R"({"main":"1.5"})", {}},
        // Beyond what the keys reach, or no number at all.
        {R"({"main":40,"a":0.1,"b":-1,"c":1e999})", {}},
        {R"({"main":2,"other":0.5,"x":null})", {{"main", 2.0}, {"other", 0.5}}},
    };
    for (const Case& c : cases) {
        // Each case replaces the same file, since the ofstream truncates it before writing.
        write_text(c.text);
        EXPECT_EQ(read_zooms(file_), c.zooms) << c.text;
    }
}

}  // namespace
}  // namespace lt::desktop
