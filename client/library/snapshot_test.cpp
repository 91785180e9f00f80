#include "client/library/snapshot.h"

#include <gtest/gtest.h>

#include "client/library/queue.h"
#include "client/library/test_support.h"

namespace lt::library {
namespace {

using namespace testing;
using model::Channel;
using model::DownloadEntry;
using model::InstallTarget;
using model::JobPhase;

model::Product product(std::string slug, std::string name, bool owned = true) {
    model::Product p;
    p.slug = std::move(slug);
    p.name = std::move(name);
    p.owned = owned;
    return p;
}

DownloadEntry row(std::string slug, JobPhase phase, bool paused = false,
                  std::optional<std::string> error = std::nullopt) {
    DownloadEntry e;
    e.slug = slug;
    e.name = slug;
    e.phase = phase;
    e.paused = paused;
    e.error = std::move(error);
    return e;
}

struct LibraryFixture : ::testing::Test {
    LibraryFixture() : library(dir.path() / "data", sandbox_locations(dir.path() / "root")) {}

    void add_rows(std::initializer_list<DownloadEntry> rows) {
        library.jobs.with([&](JobQueue& q) {
            for (const DownloadEntry& e : rows) q.downloads[e.slug] = e;
        });
    }

    TempDir dir;
    LogLines log;
    Library library;
};

TEST_F(LibraryFixture, SnapshotOrdersRowsAndHidesInstalledFromDetected) {
    ASSERT_TRUE(library.installed.put("both", installed_record("both", "Both")));
    ASSERT_TRUE(library.prefs.put("zeta", model::Prefs{Channel::beta, std::nullopt, std::nullopt}));
    library.detected.with([](auto& d) {
        d["both"] = model::DetectedProduct{"1.0", {InstallTarget::vst3}};
        d["only"] = model::DetectedProduct{std::nullopt, {InstallTarget::clap}};
    });
    add_rows({row("q1", JobPhase::queued), row("dl", JobPhase::downloading),
              row("q2", JobPhase::queued), row("ver", JobPhase::verifying),
              row("stuck", JobPhase::queued, false, "network down"),
              row("paused", JobPhase::installing, true)});

    model::LibrarySnapshot s = library_state(library);
    // Rows that are not queued come first; a failed row that stopped while queued sorts with
    // the queued ones.
    std::size_t first_queued = 0;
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
    EXPECT_FALSE(s.auto_update);  // unset counts as off
    EXPECT_EQ(s.platform, model::Platform::windows);

    ASSERT_TRUE(library.settings.save(model::Settings{true}));
    EXPECT_TRUE(library_state(library).auto_update);
}

TEST_F(LibraryFixture, StableSortKeepsTheReadOrderWithinEachGroup) {
    // Rows read as downloading, queued, verifying, queued come out as downloading, verifying,
    // queued, queued: check the sort on a hand-made list through the same path.
    add_rows({row("a", JobPhase::downloading), row("b", JobPhase::queued),
              row("c", JobPhase::verifying), row("d", JobPhase::queued)});
    std::vector<std::string> read_order;
    library.jobs.with([&](JobQueue& q) {
        for (const auto& [slug, e] : q.downloads) read_order.push_back(slug);
    });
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
    emit_library(events, library);
    EXPECT_EQ(events.take(),
              std::vector<std::string>{
                  R"(library {"platform":"windows","installed":[],"downloads":[],"prefs":{},)"
                  R"("detected":{},"settings":{"auto_update":false}})"});
    emit_notice(events, "Couldn't update \"X\": network");
    EXPECT_EQ(events.take(),
              std::vector<std::string>{R"(notice "Couldn't update \"X\": network")"});
    EXPECT_EQ(log.take(),
              std::vector<std::string>{"INFO ui: notice: Couldn't update \"X\": network"});
}

TEST_F(LibraryFixture, ProductNameFallsBack) {
    replace_catalogue(library,
                      {product("cat", "Catalogue Name"), product("both", "Catalogue Both")});
    ASSERT_TRUE(library.installed.put("both", installed_record("both", "Installed Both")));
    EXPECT_EQ(product_name(library, "both"), "Installed Both");
    EXPECT_EQ(product_name(library, "cat"), "Catalogue Name");
    EXPECT_EQ(product_name(library, "nowhere"), "nowhere");
    replace_catalogue(library, {});  // as at sign-out
    EXPECT_EQ(product_name(library, "cat"), "cat");
    EXPECT_FALSE(find_catalog_product(library, "cat"));
}

TEST_F(LibraryFixture, CatalogueKeepsServerOrderAndFirstMatchWins) {
    replace_catalogue(library, {product("zz", "Z"), product("aa", "A"), product("zz", "Z again")});
    auto catalog = library.catalog.with([](const auto& c) { return c; });
    ASSERT_EQ(catalog.size(), 3u);
    EXPECT_EQ(catalog[0].slug, "zz");
    EXPECT_EQ(catalog[1].slug, "aa");
    EXPECT_EQ(find_catalog_product(library, "zz")->name, "Z");
}

TEST_F(LibraryFixture, PrefsForAndClearDetection) {
    EXPECT_EQ(prefs_for(library, "never"), model::Prefs{});
    library.detected.with([](auto& d) { d["x"] = model::DetectedProduct{}; });
    std::uint64_t before = library.detection_generation.load();
    clear_detection(library);
    EXPECT_EQ(library.detection_generation.load(), before + 1);
    EXPECT_TRUE(library.detected.with([](const auto& d) { return d.empty(); }));
}

TEST_F(LibraryFixture, ProductContextAndLaunchPath) {
    fs::path root = dir.path() / "root";
    model::InstalledProduct app = installed_record("app", "App");
    struct Case {
        std::optional<std::string> launch_path;
        std::optional<fs::path> resolved;
    };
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
    ASSERT_TRUE(ordinary.prefs.put("app", model::Prefs{std::nullopt, std::nullopt, true}));
    engine::InstallLocations ctx = product_context(ordinary, "app");
    EXPECT_TRUE(ctx.layout);
    EXPECT_EQ(ctx.desktop_shortcut, true);
    EXPECT_EQ(*engine::target_root(ctx, InstallTarget::applications), fs::path("/local/Programs"));
    // A slug with a '/' reads no layout but keeps the shortcut choice.
    ASSERT_TRUE(ordinary.prefs.put("app/x", model::Prefs{std::nullopt, std::nullopt, false}));
    engine::InstallLocations odd = product_context(ordinary, "app/x");
    EXPECT_FALSE(odd.layout);
    EXPECT_EQ(odd.desktop_shortcut, false);
}

TEST_F(LibraryFixture, DiagnosticsSection) {
    model::Product cat = product("cat", "Cat");
    cat.kind = model::Kind::plugin;
    model::ChannelBuild stable;
    stable.channel = Channel::stable;
    stable.version = "1.2";
    model::ChannelBuild beta;
    beta.channel = Channel::beta;
    beta.version = "1.3b";
    cat.channels = {stable, beta};
    cat.incompatible = {model::IncompatibleBuild{Channel::internal, "2.0", "needs arm64"}};
    replace_catalogue(library, {cat, product("seen", "Seen", false)});
    model::InstalledProduct old = installed_record("old", "Old Installed");
    old.targets = {InstallTarget::vst3};
    ASSERT_TRUE(library.installed.put("old", old));
    ASSERT_TRUE(library.installed.put("cat", installed_record("cat", "Cat")));
    ASSERT_TRUE(library.prefs.put(
        "cat", model::Prefs{Channel::beta, std::vector{InstallTarget::clap}, std::nullopt}));
    library.detected.with([](auto& d) {
        d["seen"] =
            model::DetectedProduct{std::nullopt, {InstallTarget::vst3, InstallTarget::clap}};
    });
    add_rows({row("cat", JobPhase::downloading), row("seen", JobPhase::queued, false, "disk full"),
              row("old", JobPhase::installing, true)});

    LibraryReport r = diagnostics_snapshot(library);
    ASSERT_EQ(r.products.size(), 3u);
    const ProductRow& c = r.products[0];
    EXPECT_EQ(c.slug, "cat");
    EXPECT_EQ(c.owned, true);
    EXPECT_EQ(c.available, (std::vector<std::string>{"stable 1.2", "beta 1.3b"}));
    EXPECT_EQ(c.cant_run, std::vector<std::string>{"internal 2.0 (needs arm64)"});
    EXPECT_EQ(c.chosen, std::vector{InstallTarget::clap});
    EXPECT_EQ(c.channel, Channel::beta);
    EXPECT_TRUE(c.installed);
    EXPECT_FALSE(c.on_disk);
    EXPECT_EQ(c.job, "Downloading");
    const ProductRow& s = r.products[1];
    EXPECT_EQ(s.on_disk, "version unknown [VST3, CLAP]");
    EXPECT_EQ(s.job, "failed: disk full");
    EXPECT_EQ(s.owned, false);
    const ProductRow& o = r.products[2];  // installed, not in the catalogue: after it
    EXPECT_EQ(o.slug, "old");
    EXPECT_EQ(o.name, "Old Installed");
    EXPECT_FALSE(o.owned);
    EXPECT_EQ(o.job, "paused");
    EXPECT_EQ(o.channel, Channel::stable);

    ASSERT_EQ(r.folders.size(), 6u);
    EXPECT_EQ(r.folders[2].name, "Components");
    EXPECT_EQ(r.folders[2].folder_or_reason, (dir.path() / "root" / "Components").string());
    EXPECT_EQ(r.install_root, (dir.path() / "root").string());
    EXPECT_FALSE(r.auto_update);
}

TEST_F(LibraryFixture, CatalogueSummaryLine) {
    auto with_build = [](model::Product p, Channel channel, std::string_view id) {
        model::ChannelBuild b;
        b.channel = channel;
        b.build_id = *read_uuid_text(id);
        p.channels.push_back(b);
        return p;
    };
    const std::string_view v1 = "00000000-0000-7000-8000-000000000001";
    const std::string_view v2 = "00000000-0000-7000-8000-000000000002";
    model::InstalledProduct a = installed_record("a", "A");
    a.build_id = *read_uuid_text(v1);
    ASSERT_TRUE(library.installed.put("a", a));
    ASSERT_TRUE(library.installed.put("b", a));
    ASSERT_TRUE(library.installed.put("c", a));
    ASSERT_TRUE(library.prefs.put("c", model::Prefs{Channel::beta, std::nullopt, std::nullopt}));
    log.take();
    log_catalogue_summary(library, "update check",
                          {with_build(product("a", "A"), Channel::stable, v2),         // update
                           with_build(product("b", "B", false), Channel::stable, v1),  // current
                           with_build(product("c", "C"), Channel::stable, v2),    // other channel
                           with_build(product("d", "D"), Channel::stable, v2)});  // not installed
    log_catalogue_summary(library, "update check", {});
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  "INFO library: update check: 4 products, 3 owned, 3 installed, updates for [a]",
                  "INFO library: update check: 0 products, 0 owned, 3 installed, updates for []"}));
}

TEST(TargetNames, JoinInListOrFixedOrder) {
    using T = InstallTarget;
    EXPECT_EQ(target_names(std::vector{T::clap, T::vst3}), "CLAP, VST3");
    EXPECT_EQ(join_target_names({T::obs, T::applications, T::vst3}), "Applications, VST3, OBS");
    EXPECT_EQ(target_names({}), "");
    std::vector<std::pair<std::string, model::DetectedProduct>> found = {
        {"a", {"1.2", {T::vst3, T::clap}}}, {"b", {std::nullopt, {}}}};
    EXPECT_EQ(found_on_disk_names(found),
              (std::vector<std::string>{"a 1.2 [VST3, CLAP]", "b (version unknown) []"}));
    EXPECT_EQ(launch_outcome_json(model::LaunchOutcome::updating), "\"updating\"");
    EXPECT_EQ(current_user_json(std::nullopt), "null");
}

}  // namespace
}  // namespace lt::library
