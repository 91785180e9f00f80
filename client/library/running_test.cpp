/*
 * Exercises the two process questions and the in-use decision built on them, first on hand-made
 * process lists and then on real child processes. The DAW table is checked through running_daw on
 * names before and after normalization. Path matching is checked through is_path_running with
 * different spellings of one path. in_use runs against a Library fixture whose process_list is
 * replaced per case. The RunningProcesses tests start programs from a scratch folder and read the
 * system's listing, which relies on /proc, fifos and signals.
 */
#include "client/library/running.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "client/library/errors.h"
#include "client/library/library.h"
#include "client/library/test_support.h"
#include "platform/processes_test_support.h"
#include "platform/spawn.h"
#include "tests/support/files.h"

namespace lt::library {
namespace {

namespace fs = std::filesystem;
using platform::ProcessEntry;
using platform::ProcessList;
using platform::testing::RunningProcess;
using platform::testing::ScratchDir;

// posix_spawn returns once the exec has begun, but the kernel lays out the new program's
// arguments a moment later; until then its command line reads empty.
bool wait_for_command_line(pid_t pid) {
    // The ten-second deadline makes a child that never shows arguments fail the caller's ASSERT
    // instead of hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string file = "/proc/" + std::to_string(pid) + "/cmdline";
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(file, std::ios::binary);
        // peek yields eof for an empty file and also for one that failed to open, so any first
        // byte means the arguments are in place.
        if (in.peek() != std::ifstream::traits_type::eof())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// One process with the given names and an empty second field, so is_path_running has no executable
// path to match it on.
ProcessList named(std::vector<std::string> names) {
    return {ProcessEntry{std::move(names), {}}};
}

// Each name is normalized before the table sees it. "FL64.EXE" becomes "fl64", an exact entry.
// "flstudio.exe" becomes "flstudio", which is neither the exact "fl" nor a string starting with
// "fl studio". "CUBASE\xff" becomes "cubase" plus U+FFFD, which still starts with "cubase".
TEST(RunningDaw, MatchesTheTableOnAnyOfAProcessesNames) {
    struct Case {
        std::vector<std::string> names;
        std::optional<std::string> daw;
    };
    const Case cases[] = {
        {{"Ableton Live 12 Suite.exe"}, "Ableton Live"},  // prefix
        {{"Live.exe"}, "Ableton Live"},                   // exact
        {{"LiveSync.exe"}, std::nullopt},
        {{"FL64.EXE"}, "FL Studio"},
        {{"flstudio.exe"}, std::nullopt},  // "fl" is exact, the prefix needs the blank
        {{"BitwigAudioEngine-X64.exe"}, "Bitwig Studio"},
        {{"reaper_host64.exe"}, std::nullopt},
        {{"Cubase14.exe"}, "Cubase"},
        {{"Pro Tools.exe"}, "Pro Tools"},
        {{"obs64.exe"}, "OBS Studio"},
        {{"obs-browser-page.exe"}, std::nullopt},
        {{"reaper"}, "Reaper"},
        {{"REAPER.EXE"}, "Reaper"},
        {{"reaper.exe.exe"}, std::nullopt},  // one ".exe" only
        {{".exe"}, std::nullopt},
        {{"bitwig studio"}, "Bitwig Studio"},  // equal to the prefix
        {{"Studio One 6"}, "Studio One"},
        {{"Logic Pro X"}, "Logic Pro"},
        {{"protools"}, "Pro Tools"},
        // The kernel's name is cut to 15 bytes; the executable's name still tells.
        {{"BitwigAudioEngi", "BitwigAudioEngine-X64"}, "Bitwig Studio"},
        {{"wine-preloader", "reaper.exe"}, "Reaper"},
        {{"bash", "sleep"}, std::nullopt},
        {{"\xff"
          "cubase"},
         std::nullopt},  // invalid bytes become U+FFFD, which no entry starts with
        {{"CUBASE\xff"}, "Cubase"},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        // The trace falls back to a fixed label because front() on the empty names case would be
        // undefined.
        SCOPED_TRACE(c.names.empty() ? std::string("(no names)") : c.names.front());
        EXPECT_EQ(running_daw(named(c.names)), c.daw);
    }
}

// The match sits in the third entry, so running_daw must walk past processes that match nothing
// rather than stop at the first.
TEST(RunningDaw, LooksAtEveryProcessAndNothingWhenTheListIsEmpty) {
    EXPECT_EQ(running_daw({}), std::nullopt);
    ProcessList list = {ProcessEntry{{"bash"}, {}}, ProcessEntry{{"systemd"}, {}},
                        ProcessEntry{{"obs"}, {}}};
    EXPECT_EQ(running_daw(list), "OBS Studio");
}

// The listed exe is compared both as given and after normalization. "/opt//Example/./App"
// normalizes to the exe, while "/opt/example/App" differs only in case and is rejected.
TEST(IsPathRunning, ComparesPathsNotTexts) {
    const fs::path exe = "/opt/Example/App";
    struct Case {
        fs::path asked;
        bool running;
    };
    const Case cases[] = {
        {"/opt/Example/App", true},        {"/opt//Example/./App", true},
        {"/opt/Example/sub/../App", true},  // no such folder: cleaned as text
        {"/opt/example/App", false},        // case counts
        {"/opt/Example/App2", false},      {"/opt/Example", false},
    };
    // The bash entry has no exe, so the lambda in is_path_running rejects it before comparing
    // anything.
    ProcessList list = {ProcessEntry{{"bash"}, std::nullopt}, ProcessEntry{{"App"}, exe}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked.string());
        EXPECT_EQ(is_path_running(c.asked, list), c.running);
    }
    EXPECT_FALSE(is_path_running(exe, {}));
    // named() leaves the path empty, so a matching name alone never counts.
    EXPECT_FALSE(is_path_running(exe, named({"App"})))
        << "a process whose path can't be read is not matched";
}

// Whether a product is in use, as an update and an uninstall both ask it: one decision, with
// the wording of the change that is refused.
class InUse : public testing::LibraryFixture {};

// A plug-in is refused while any DAW runs, if it is installed or, per the case labels, found on
// disk. An app is refused only while its own resolved launch path runs. The refusal message
// changes with the kind of change.
TEST_F(InUse, APluginThatMayBeLoadedOrAnOpenApplicationIsRefused) {
    using errors::Change;
    model::InstalledProduct plugin = testing::installed_record("verb", "Verb");
    plugin.kind = model::Kind::plugin;
    model::InstalledProduct app = testing::installed_record("demo", "Demo");
    app.launch_path = "Applications/Demo/Demo.exe";
    // The resolved launch path is what with_app lists as the exe, so the app cases match by path,
    // not by name.
    const fs::path program = resolve_launch_path(library, app).value();
    const ProcessList with_daw = {ProcessEntry{{"bash"}, std::nullopt},
                                  ProcessEntry{{"Bitwig Studio"}, std::nullopt}};
    const ProcessList with_app = {ProcessEntry{{"Demo.exe"}, program}};
    const ProcessList with_namesake = {
        ProcessEntry{{"Demo.exe"}, program.parent_path().parent_path() / "Other/Demo.exe"}};
    struct Case {
        const char* what;
        ChangedProduct product;
        Change change;
        ProcessList running;
        std::optional<Error> refusal;
    };
    const Case cases[] = {
        {"installed plug-in, a DAW runs, update",
         {"verb", "Verb", model::Kind::plugin, &plugin},
         Change::update,
         with_daw,
         Error{"daw_running",
               "Quit Bitwig Studio first: Verb can't be updated while a DAW may "
               "have it loaded."}},
        {"installed plug-in, a DAW runs, uninstall",
         {"verb", "Verb", model::Kind::plugin, &plugin},
         Change::uninstall,
         with_daw,
         Error{"daw_running", "Quit Bitwig Studio before uninstalling Verb."}},
        {"plug-in found on disk only",
         {"verb", "Verb", model::Kind::plugin, nullptr, true},
         Change::update,
         with_daw,
         Error{"daw_running",
               "Quit Bitwig Studio first: Verb can't be updated while a DAW may "
               "have it loaded."}},
        {"plug-in neither installed nor on disk",
         {"verb", "Verb", model::Kind::plugin},
         Change::update,
         with_daw,
         std::nullopt},
        {"installed plug-in, no DAW",
         {"verb", "Verb", model::Kind::plugin, &plugin},
         Change::uninstall,
         with_app,
         std::nullopt},
        {"open application, update",
         {"demo", "Demo", model::Kind::app, &app},
         Change::update,
         with_app,
         Error{"app_running", "Quit Demo before updating it."}},
        {"open application, uninstall",
         {"demo", "Demo", model::Kind::app, &app},
         Change::uninstall,
         with_app,
         Error{"app_running", "Quit Demo before uninstalling it."}},
        {"another program of the same name",
         {"demo", "Demo", model::Kind::app, &app},
         Change::uninstall,
         with_namesake,
         std::nullopt},
        {"application not installed",
         {"demo", "Demo", model::Kind::app},
         Change::update,
         with_app,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lambda captures c by reference; this is valid because in_use runs within the same
        // iteration.
        library.process_list = [&](platform::ProcessDetail) { return c.running; };
        EXPECT_EQ(in_use(library, c.product, c.change), c.refusal);
    }
}

// A listing that fails must not block the change: in_use returns no refusal and logs a warning
// naming the product.
TEST_F(InUse, AProcessListThatCantBeTakenIsNoRefusal) {
    model::InstalledProduct app = testing::installed_record("demo", "Demo");
    app.launch_path = "Applications/Demo/Demo.exe";
    model::InstalledProduct plugin = testing::installed_record("verb", "Verb");
    plugin.kind = model::Kind::plugin;
    library.process_list = [](platform::ProcessDetail) -> Result<ProcessList> {
        return fail("io", "no /proc");
    };
    for (const model::InstalledProduct* record : {&app, &plugin}) {
        SCOPED_TRACE(record->slug);
        for (errors::Change change : {errors::Change::update, errors::Change::uninstall})
            EXPECT_EQ(in_use(library, {record->slug, record->name, record->kind, record}, change),
                      std::nullopt);
        // Taking the log per record keeps the app's warning from being read as the plug-in's.
        const auto lines = log.take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "WARN library: " + record->slug +
                                    ": couldn't check whether it's in use: no /proc");
    }
}

// The same questions against real processes, through the system's process list.
class RunningProcesses : public ::testing::Test {
protected:
    // The scratch root is canonicalized so the expected paths compare with the resolved executable
    // paths in the system's listing.
    fs::path root() const { return fs::canonical(dir_.path()); }

private:
    ScratchDir dir_;
};

// The child runs through the link, and the expectations require it to count as running under both
// the link path and the real one.
TEST_F(RunningProcesses, AProgramStartedThroughALinkIsRunningUnderEitherPath) {
    fs::path program = root() / "real" / "Tool";
    platform::testing::copy_sleeper(program);
    fs::path link = root() / "link-dir";
    fs::create_directory_symlink(program.parent_path(), link);
    RunningProcess child(link / "Tool", (link / "Tool").string());
    ASSERT_TRUE(child.started());

    ProcessList list = platform::process_list(platform::ProcessDetail::paths).value();
    EXPECT_TRUE(is_path_running(link / "Tool", list));
    EXPECT_TRUE(is_path_running(program, list));
    // A path next to the program that names no running file must not match.
    EXPECT_FALSE(is_path_running(root() / "real" / "Other", list));
}

TEST_F(RunningProcesses, AnApplicationStaysRunningAfterItsFileWasReplaced) {
    fs::path program = root() / "App";
    platform::testing::copy_sleeper(program);
    RunningProcess child(program, program.string());
    ASSERT_TRUE(child.started());
    fs::path next = root() / "App.new";
    // The replacing file is plain text, so only the process started before the rename can still be
    // running the program.
    std::ofstream(next) << "new build";
    fs::rename(next, program);

    EXPECT_TRUE(
        is_path_running(program, platform::process_list(platform::ProcessDetail::paths).value()));
}

TEST_F(RunningProcesses, AHostWithALongNameIsFound) {
    // The kernel keeps "BitwigAudioEngi", which is shorter than the prefix "bitwigaudioengine" and
    // so matches nothing. Only the executable's own name in the entry lets running_daw find the
    // host.
    fs::path program = root() / "BitwigAudioEngine-X6";  // 20 bytes; the kernel keeps 15
    platform::testing::copy_sleeper(program);
    RunningProcess child(program, "./BitwigAudioEngine-X6");
    ASSERT_TRUE(child.started());

    // Only this test's process: another host may run on the machine.
    ProcessList all = platform::process_list(platform::ProcessDetail::paths).value();
    // Filtering by exe keeps a DAW that happens to run on the machine from satisfying the
    // expectation.
    ProcessList mine;
    for (ProcessEntry& e : all)
        if (e.exe == program)
            mine.push_back(std::move(e));
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(running_daw(mine), "Bitwig Studio");
}

// An application whose program is a script runs as its interpreter: the kernel starts
// "/bin/sh [option] <the path it was started by>", so the exe is the shell's.
TEST_F(RunningProcesses, AScriptProgramIsRunningWhileItsInterpreterRunsIt) {
    // The four cases vary how the interpreter's operand is spelled: with a shebang option,
    // relative, or through a link. Each spelling must still resolve to the script itself.
    struct Case {
        const char* what;
        std::string shebang;
        bool relative;  // started as "./Tidewell" from its own folder
        bool via_link;  // started through a link to its folder
    };
    const Case cases[] = {
        {"plain", "#!/bin/sh", false, false},
        {"with the option its first line carries", "#!/bin/sh -e", false, false},
        {"started from its folder", "#!/bin/sh", true, false},
        {"started through a link", "#!/bin/sh", false, true},
    };
    const fs::path folder = root() / "Tidewell";
    const fs::path program = folder / "Tidewell";
    const fs::path gate = root() / "gate";
    // With no writer opening the fifo, the script's read blocks, so the shell stays alive until it
    // is killed.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // The link is made once; only the via_link case starts the script through it.
    fs::create_directory_symlink(folder, root() / "link");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Waits on the fifo: a builtin, so the shell itself stays the only process.
        test_support::write_program(program, c.shebang + "\nread line < '" + gate.string() + "'\n");
        fs::path started = c.via_link ? root() / "link" / "Tidewell" : program;
        // The working folder is the started path's parent, so "./Tidewell" resolves inside the
        // script's folder, and the link case runs from the link.
        auto pid = platform::spawn_program(
            {c.relative ? fs::path("./Tidewell") : started, {}, started.parent_path()});
        ASSERT_TRUE(pid) << pid.error().message;
        // The operand comes from the command line, which reads empty until the kernel lays it out,
        // so listing any earlier could miss the script.
        ASSERT_TRUE(wait_for_command_line(*pid));

        ProcessList list = platform::process_list(platform::ProcessDetail::paths).value();
        // The operand may read "./Tidewell" or the link path, yet the expectation requires it to
        // compare equal to the real program.
        EXPECT_TRUE(is_path_running(program, list));
        EXPECT_FALSE(is_path_running(folder / "Other", list));
        ::kill(*pid, SIGKILL);
        // The child is reaped before relisting, so the final check sees it gone and the next case
        // starts with no leftover shell.
        platform::wait_for_exit(*pid);
        EXPECT_FALSE(is_path_running(
            program, platform::process_list(platform::ProcessDetail::paths).value()));
    }
}

}  // namespace
}  // namespace lt::library
