/*
 * Checks add_library_facts on a fixture library filled through its catalogue, installed, prefs and
 * detected stores and its job rows, then reads back each product's order and fields and the
 * install folders. One catalogue product has a stored install, one is known only from detection,
 * and one installed product is missing from the catalogue.
 */
#include "client/diagnostics/library_facts.h"

#include <gtest/gtest.h>

#include "client/library/catalogue.h"
#include "client/library/test_support.h"

namespace lt::diagnostics {
namespace {

using namespace library::testing;
using model::Channel;
using model::InstallTarget;
using model::JobPhase;

TEST_F(LibraryFixture, ProductsFoldersAndSettingsOfTheLibrary) {
    model::Product cat = catalogue_product("cat", "Cat");
    cat.kind = model::Kind::plugin;
    model::ChannelBuild stable;
    stable.channel = Channel::stable;
    stable.version = "1.2";
    model::ChannelBuild beta;
    beta.channel = Channel::beta;
    beta.version = "1.3b";
    cat.channels = {stable, beta};
    // Each incompatible build becomes one cannot_run text of the form "channel version (reason)",
    // as the checks below show.
    cat.incompatible = {model::IncompatibleBuild{Channel::internal, "2.0", "needs arm64"}};
    library::replace_catalogue(library, library.account_generation(),
                               {cat, catalogue_product("seen", "Seen", false)});
    // This product is not in the catalogue, so it must come after both catalogue products.
    model::InstalledProduct old = installed_record("old", "Old Installed");
    old.targets = {InstallTarget::vst3};
    ASSERT_TRUE(library.installed().put("old", old));
    ASSERT_TRUE(library.installed().put("cat", installed_record("cat", "Cat")));
    // Prefs decide the product's channel and chosen targets; a product without prefs, like "old",
    // reports stable.
    ASSERT_TRUE(library.prefs().put(
        "cat", model::Prefs{Channel::beta, std::vector{InstallTarget::clap}, std::nullopt}));
    // A detected product with no version shows as "version unknown", followed by its targets in
    // brackets.
    with_detected(library, [](auto& d) {
        d["seen"] =
            model::DetectedProduct{std::nullopt, {InstallTarget::vst3, InstallTarget::clap}};
    });
    // Per the checks below, the queued row with an error reads "failed: ..." and the row given
    // true reads "paused", though its phase is installing.
    add_rows({download_row("cat", JobPhase::downloading),
              download_row("seen", JobPhase::queued, false, "disk full"),
              download_row("old", JobPhase::installing, true)});

    Diagnostics r;
    add_library_facts(r, library);
    ASSERT_EQ(r.products.size(), 3u);
    const ProductFacts& c = r.products[0];
    EXPECT_EQ(c.slug, "cat");
    EXPECT_EQ(c.owned, true);
    EXPECT_EQ(c.available, (std::vector<std::string>{"stable 1.2", "beta 1.3b"}));
    EXPECT_EQ(c.cannot_run, std::vector<std::string>{"internal 2.0 (needs arm64)"});
    EXPECT_EQ(c.chosen, std::vector{InstallTarget::clap});
    EXPECT_EQ(c.channel, Channel::beta);
    EXPECT_TRUE(c.installed);
    EXPECT_FALSE(c.on_disk);
    EXPECT_EQ(c.job, "Downloading");
    const ProductFacts& s = r.products[1];
    EXPECT_EQ(s.on_disk, "version unknown [VST3, CLAP]");
    EXPECT_EQ(s.job, "failed: disk full");
    EXPECT_EQ(s.owned, false);
    const ProductFacts& o = r.products[2];  // installed, not in the catalogue: after it
    EXPECT_EQ(o.slug, "old");
    EXPECT_EQ(o.name, "Old Installed");
    EXPECT_FALSE(o.owned);
    EXPECT_EQ(o.job, "paused");
    EXPECT_EQ(o.channel, Channel::stable);

    ASSERT_EQ(r.install_folders.size(), 6u);
    EXPECT_EQ(r.install_folders[2].target, "Components");
    EXPECT_EQ(r.install_folders[2].folder_or_reason, (dir.path() / "root" / "Components").string());
    EXPECT_TRUE(r.install_folders[2].available);
    EXPECT_EQ(r.install_root, dir.path() / "root");
    EXPECT_FALSE(r.auto_update);
}

}  // namespace
}  // namespace lt::diagnostics
