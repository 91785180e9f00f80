/*
 * Checks the catalogue functions on a LibraryFixture: the order in which a name is resolved,
 * refusal of a list whose account generation has passed, that the server's order is kept with the
 * first duplicate winning lookups, and the exact summary lines written to the log.
 */
#include "client/library/catalogue.h"

#include <gtest/gtest.h>

#include "client/library/library_internal.h"
#include "client/library/test_support.h"

namespace lt::library {
namespace {

using namespace testing;
using model::Channel;

TEST_F(LibraryFixture, ProductNameFallsBack) {
    replace_catalogue(
        library, library.account_generation(),
        {catalogue_product("cat", "Catalogue Name"), catalogue_product("both", "Catalogue Both")});
    ASSERT_TRUE(library.installed().put("both", installed_record("both", "Installed Both")));
    EXPECT_EQ(product_name(library, "both"), "Installed Both");
    EXPECT_EQ(product_name(library, "cat"), "Catalogue Name");
    EXPECT_EQ(product_name(library, "nowhere"), "nowhere");
    // Forgetting empties the catalogue but leaves installed records, so "cat" now falls back to
    // its slug.
    forget_catalogue(library);
    EXPECT_EQ(product_name(library, "cat"), "cat");
    EXPECT_FALSE(find_catalog_product(library, "cat"));
}

// A list fetched for the account that signed out meanwhile is never kept.
TEST_F(LibraryFixture, ACatalogueOfAnAccountThatSignedOutIsRefused) {
    const std::uint64_t before = library.account_generation();
    ASSERT_TRUE(replace_catalogue(library, before, {catalogue_product("old", "Old")}));
    forget_catalogue(library);
    // After forget_catalogue the generation has moved past `before`, so this late list is refused
    // and the catalogue stays empty until a call with the current generation.
    EXPECT_FALSE(replace_catalogue(library, before, {catalogue_product("late", "Late")}));
    EXPECT_TRUE(catalogue_copy(library).empty());
    EXPECT_TRUE(replace_catalogue(library, library.account_generation(),
                                  {catalogue_product("new", "New")}));
    EXPECT_EQ(catalogue_copy(library).size(), 1u);
}

TEST_F(LibraryFixture, CatalogueKeepsServerOrderAndFirstMatchWins) {
    // The duplicate "zz" is kept as it came, and find_catalog_product answers the first entry,
    // "Z".
    replace_catalogue(library, library.account_generation(),
                      {catalogue_product("zz", "Z"), catalogue_product("aa", "A"),
                       catalogue_product("zz", "Z again")});
    // Copied out under the lock to see the stored order directly.
    auto catalog = state_of(library).catalog.with([](const auto& c) { return c; });
    ASSERT_EQ(catalog.size(), 3u);
    EXPECT_EQ(catalog[0].slug, "zz");
    EXPECT_EQ(catalog[1].slug, "aa");
    EXPECT_EQ(find_catalog_product(library, "zz")->name, "Z");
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
    ASSERT_TRUE(library.installed().put("a", a));
    // Products b and c reuse a's record, so all three are installed on build v1.
    ASSERT_TRUE(library.installed().put("b", a));
    ASSERT_TRUE(library.installed().put("c", a));
    ASSERT_TRUE(library.prefs().put("c", model::Prefs{Channel::beta, std::nullopt, std::nullopt}));
    // Drops earlier log lines so only the two summary lines are compared.
    log.take();
    // a's stable head v2 differs from v1, an update; b matches v1 and is not owned, leaving 3
    // owned of 4; c prefers beta and has no beta build; d is not installed, so only a is listed.
    log_catalogue_summary(
        library, "update check",
        {with_build(catalogue_product("a", "A"), Channel::stable, v2),         // update
         with_build(catalogue_product("b", "B", false), Channel::stable, v1),  // current
         with_build(catalogue_product("c", "C"), Channel::stable, v2),         // other channel
         with_build(catalogue_product("d", "D"), Channel::stable, v2)});       // not installed
    // An empty list still reports the 3 installed records, which come from the store and not from
    // the list.
    log_catalogue_summary(library, "update check", {});
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{
                  "INFO library: update check: 4 products, 3 owned, 3 installed, updates for [a]",
                  "INFO library: update check: 0 products, 0 owned, 3 installed, updates for []"}));
}

}  // namespace
}  // namespace lt::library
