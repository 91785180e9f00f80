/*
 * Runs copies of a sleeping program as real children and checks what process_list reports: names
 * from argv[0], the executable and the kernel's name, paths only with ProcessDetail::paths, and
 * the path a program was started from after its file is replaced.
 */
#include "platform/processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/processes_test_support.h"

namespace lt::platform {
namespace {

namespace fs = std::filesystem;
using testing::RunningProcess;
using testing::ScratchDir;

/// The entries whose executable lies in `dir` (other processes of the machine come and go).
ProcessList entries_in(const ProcessList& list, const fs::path& dir) {
    ProcessList out;
    // An entry without an exe is never kept, so a names-only snapshot always gives an empty result
    // here.
    for (const ProcessEntry& e : list)
        if (e.exe && e.exe->parent_path() == dir)
            out.push_back(e);
    return out;
}

bool has_name(const ProcessEntry& e, std::string_view name) {
    return std::find(e.names.begin(), e.names.end(), name) != e.names.end();
}

TEST(ProcessList, NamesComeFromArgvZeroTheExecutableAndTheKernelName) {
    ScratchDir dir;
    // At 21 bytes the name is longer than the 15 the kernel keeps, so the kernel name differs from
    // the executable's basename.
    fs::path program = fs::canonical(dir.path()) / "BitwigAudioEngine-X64";  // 21 bytes
    testing::copy_sleeper(program);
    // argv[0] as a Windows program under a compatibility layer would show it.
    RunningProcess child(program, R"(C:\Program Files\Host\host-64.exe)");
    ASSERT_TRUE(child.started());

    ProcessList found =
        entries_in(process_list(ProcessDetail::paths).value(), program.parent_path());
    ASSERT_EQ(found.size(), 1u);
    const ProcessEntry& e = found.front();
    EXPECT_EQ(e.exe, program);
    EXPECT_TRUE(has_name(e, "host-64.exe")) << "argv[0] split on backslashes";
    EXPECT_TRUE(has_name(e, "BitwigAudioEngine-X64")) << "the executable's full name";
    EXPECT_TRUE(has_name(e, "BitwigAudioEngi")) << "the kernel's cut name";
    // add_name keeps names unique, so the full name appears exactly once.
    EXPECT_EQ(std::count(e.names.begin(), e.names.end(), "BitwigAudioEngine-X64"), 1);
}

TEST(ProcessList, PathsOnlyWhenAsked) {
    ProcessList without = process_list(ProcessDetail::names).value();
    ASSERT_FALSE(without.empty()) << "this test's own process is running";
    EXPECT_TRUE(std::none_of(without.begin(), without.end(),
                             [](const ProcessEntry& e) { return e.exe.has_value(); }));

    // This is the same exe link that process_list reads for this process, so both give the same
    // target.
    fs::path self = fs::read_symlink("/proc/self/exe");
    ProcessList with = process_list(ProcessDetail::paths).value();
    EXPECT_TRUE(std::any_of(with.begin(), with.end(),
                            [&](const ProcessEntry& e) { return e.exe == self; }));
}

TEST(ProcessList, AReplacedProgramKeepsThePathItWasStartedFrom) {
    ScratchDir dir;
    fs::path program = fs::canonical(dir.path()) / "app";
    testing::copy_sleeper(program);
    RunningProcess child(program, program.string());
    ASSERT_TRUE(child.started());

    // An update writes the new file beside the old one and moves it over.
    fs::path next = program;
    next += ".new";
    std::ofstream(next) << "#!/bin/sh\n";
    // The rename replaces the folder entry while the child still runs the old file, so the exe
    // link carries the " (deleted)" mark, which read_link strips.
    fs::rename(next, program);

    ProcessList found =
        entries_in(process_list(ProcessDetail::paths).value(), program.parent_path());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().exe, program);
    EXPECT_TRUE(has_name(found.front(), "app"));
}

}  // namespace
}  // namespace lt::platform
