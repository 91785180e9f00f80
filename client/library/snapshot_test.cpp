/*
 * Tests the snapshot and the library helpers beside it on LibraryFixture's library: row order,
 * which products count as detected, default prefs and settings, the exact "library" and "notice"
 * event text with the log line, clear_detection, launch path resolution and product_context. Each
 * test fills the library through its stores, its state or add_rows, then reads library_state or
 * what a RecordingHost captured.
 */
#include "client/library/snapshot.h"

#include <gtest/gtest.h>

#include "client/library/library_internal.h"
#include "client/library/queue.h"
#include "client/library/test_support.h"

namespace lt::library {
namespace {

using namespace testing;
using model::Channel;
using model::InstallTarget;
using model::JobPhase;

// Of the six rows, dl, ver and paused are not queued; q1, q2 and the failed stuck row are, so
// exactly three rows lead. "both" is installed and detected, so only "only" stays in detected.
TEST_F(LibraryFixture, SnapshotOrdersRowsAndHidesInstalledFromDetected) {
    ASSERT_TRUE(library.installed().put("both", installed_record("both", "Both")));
    ASSERT_TRUE(
        library.prefs().put("zeta", model::Prefs{Channel::beta, std::nullopt, std::nullopt}));
    state_of(library).detected.with([](auto& d) {
        d["both"] = model::DetectedProduct{"1.0", {InstallTarget::vst3}};
        d["only"] = model::DetectedProduct{std::nullopt, {InstallTarget::clap}};
    });
    add_rows({download_row("q1", JobPhase::queued), download_row("dl", JobPhase::downloading),
              download_row("q2", JobPhase::queued), download_row("ver", JobPhase::verifying),
              download_row("stuck", JobPhase::queued, false, "network down"),
              download_row("paused", JobPhase::installing, true)});

    model::LibrarySnapshot s = library_state(library);
    // Rows that are not queued come first; a failed row that stopped while queued sorts with
    // the queued ones.
    std::size_t first_queued = 0;
    // Counts the leading rows that aren't queued; the loop after it checks that nothing non-queued
    // follows them.
    while (first_queued < s.downloads.size() && s.downloads[first_queued].phase != JobPhase::queued)
        ++first_queued;
    EXPECT_EQ(first_queued, 3u);
    for (std::size_t i = first_queued; i < s.downloads.size(); ++i)
        EXPECT_EQ(s.downloads[i].phase, JobPhase::queued);
    EXPECT_EQ(s.downloads.size(), 6u);

    EXPECT_EQ(s.installed.size(), 1u);
    EXPECT_EQ(s.detected.size(), 1u);
    EXPECT_TRUE(s.detected.count("only"));
    EXPECT_EQ(s.prefs.at("zeta").channel, Channel::beta);
    // After Settings{true} is saved, the next snapshot reads auto_update as on, so the flag isn't
    // cached from the first build.
    EXPECT_FALSE(s.auto_update);  // unset counts as off
    EXPECT_EQ(s.platform, model::Platform::windows);

    ASSERT_TRUE(library.settings().save(model::Settings{true}));
    EXPECT_TRUE(library_state(library).auto_update);
}

// The expected list follows the order the queue yields its rows, not the order they were added, so
// the check holds whatever order the queue keeps its downloads in.
TEST_F(LibraryFixture, StableSortKeepsTheReadOrderWithinEachGroup) {
    // Rows read as downloading, queued, verifying, queued come out as downloading, verifying,
    // queued, queued: check the sort on a hand-made list through the same path.
    add_rows({download_row("a", JobPhase::downloading), download_row("b", JobPhase::queued),
              download_row("c", JobPhase::verifying), download_row("d", JobPhase::queued)});
    std::vector<std::string> read_order;
    state_of(library).jobs.with([&](JobQueue& q) {
        for (const auto& [slug, e] : q.downloads) read_order.push_back(slug);
    });
    // a and c in read order, then b and d in read order: what a stable sort by queued-or-not must
    // give.
    std::vector<std::string> expected;
    for (const auto& slug : read_order)
        if (slug == "a" || slug == "c")
            expected.push_back(slug);
    for (const auto& slug : read_order)
        if (slug == "b" || slug == "d")
            expected.push_back(slug);
    std::vector<std::string> got;
    for (const auto& e : library_state(library).downloads) got.push_back(e.slug);
    EXPECT_EQ(got, expected);
}

TEST_F(LibraryFixture, SnapshotEventCarriesTheSerialisedState) {
    RecordingHost events;
    // An empty library, so the expected text fixes the key order and every field of an empty
    // snapshot.
    emit_library(events, library);
    // The fixture's install root holds every target.
    const std::string root = (dir.path() / "root").string();
    EXPECT_EQ(events.take(),
              std::vector<std::string>{
                  R"(library {"platform":"windows","installed":[],"downloads":[],"prefs":{},)"
                  R"("detected":{},"settings":{"auto_update":false},)"
                  R"("install_folders":{"targets":{"Applications":")" +
                  root + R"(/Applications","VST3":")" + root + R"(/VST3","Components":")" + root +
                  R"(/Components","CLAP":")" + root + R"(/CLAP","Support":")" + root +
                  R"(/Support","OBS":")" + root + R"(/OBS"},"app_dir_bases":{"ProgramFiles":")" +
                  root + R"(/Applications","LocalAppDataPrograms":")" + root +
                  R"(/Applications"}},"needs_repair":[]})"});
    // The quotes are escaped in the event's JSON but logged as they are.
    emit_notice(events, "Couldn't update \"X\": network");
    EXPECT_EQ(events.take(),
              std::vector<std::string>{R"(notice "Couldn't update \"X\": network")"});
    EXPECT_EQ(log.take(),
              std::vector<std::string>{"INFO ui: notice: Couldn't update \"X\": network"});
}

TEST_F(LibraryFixture, PrefsForAndClearDetection) {
    // A slug without stored prefs gets default Prefs, not an error.
    EXPECT_EQ(prefs_for(library, "never"), model::Prefs{});
    state_of(library).detected.with([](auto& d) { d["x"] = model::DetectedProduct{}; });
    // clear_detection bumps the generation by exactly one and empties what was detected.
    std::uint64_t before = state_of(library).detection_generation.load();
    clear_detection(library);
    EXPECT_EQ(state_of(library).detection_generation.load(), before + 1);
    EXPECT_TRUE(state_of(library).detected.with([](const auto& d) { return d.empty(); }));
}

TEST_F(LibraryFixture, ProductContextAndLaunchPath) {
    fs::path root = dir.path() / "root";
    model::InstalledProduct app = installed_record("app", "App");
    struct Case {
        std::optional<std::string> launch_path;
        std::optional<fs::path> resolved;
    };
    // A path inside a known target, one that climbs out with "..", one naming no target, and no
    // launch path at all; only the first resolves.
    const Case cases[] = {
        {"Applications/Foo/Foo.exe", root / "Applications" / "Foo/Foo.exe"},
        {"Applications/../etc/passwd", std::nullopt},  // unsafe
        {"Nowhere/x", std::nullopt},                   // no such target
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        app.launch_path = c.launch_path;
        EXPECT_EQ(resolve_launch_path(library, app), c.resolved) << c.launch_path.value_or("none");
    }

    // Without the override the Applications folder follows the stored layout.
    Library ordinary(dir.path() / "data2",
                     engine::make_install_locations(
                         std::nullopt, platform::SystemFolders{"/pf", "/common", "/pd", "/local",
                                                               "/cp", "/pub", "/progs", "/desk"}));
    write_text(ordinary.products_dir / "app" / "windows.json",
               R"({"layout":{"app_dir":{"base":"LocalAppDataPrograms","folder":"Fern/App"},)"
               R"("instdir":"Applications/Fern/App","launch":null,"shell_context":"current",)"
               R"("shortcuts":[],"uninstall_entry":null,"preserve":[]},"version":"1.0",)"
               R"("desktop":false,"size_kb":1})");
    // The third Prefs field set to true shows up as desktop_shortcut true in the context.
    ASSERT_TRUE(ordinary.prefs().put("app", model::Prefs{std::nullopt, std::nullopt, true}));
    engine::InstallLocations ctx = product_context(ordinary, "app");
    EXPECT_TRUE(ctx.layout);
    EXPECT_EQ(ctx.desktop_shortcut, true);
    EXPECT_EQ(*engine::target_root(ctx, InstallTarget::applications), fs::path("/local/Programs"));
    // A slug with a '/' reads no layout but keeps the shortcut choice.
    ASSERT_TRUE(ordinary.prefs().put("app/x", model::Prefs{std::nullopt, std::nullopt, false}));
    engine::InstallLocations odd = product_context(ordinary, "app/x");
    EXPECT_FALSE(odd.layout);
    EXPECT_EQ(odd.desktop_shortcut, false);
}

}  // namespace
}  // namespace lt::library
