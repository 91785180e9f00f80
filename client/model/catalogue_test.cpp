/*
 * Tests the catalogue reader and writer against fixed JSON texts. A full server list must read and
 * then write back byte for byte, malformed lists must fail as a whole with exact messages, and
 * single records of each type must read or fail case by case. Messages end in a line and column,
 * and the column is mostly the 1-based position of the last character read, so the fixtures' exact
 * lengths matter. minimal_product is 166 characters, so '[' plus it ends at 167.
 */
#include "client/model/catalogue.h"

#include <gtest/gtest.h>

#include "client/model/test_support.h"

namespace lt::model {
namespace {

using testing::check_cases;

// Only the required keys.
constexpr std::string_view minimal_product =
    R"({"slug":"tandrel","name":"Tandrel","tagline":"t","description":"d","kind":"plugin",)"
    R"("free":false,"owned":true,"store_url":"https://example.test/tandrel","channels":[]})";
// The written form of minimal_product: keys in table order, defaulted members written with empty
// values, icon_url and hero_url as null, and windows left out while it is empty.
constexpr std::string_view minimal_written =
    R"({"slug":"tandrel","name":"Tandrel","tagline":"t","description":"d","category":"",)"
    R"("kind":"plugin","free":false,"owned":true,"store_url":"https://example.test/tandrel",)"
    R"("icon_url":null,"hero_url":null,"gallery":[],"channels":[],"incompatible":[],)"
    R"("required_targets":[],"default_targets":[]})";

// What a release server sends for an account: an app with a layout and two channels, a
// plug-in that is free but not installable on one channel, and one not owned.
const std::string product_list =
    R"([{"slug":"loomstation","name":"Loomstation","tagline":"A performance workstation.",)"
    R"("description":"Loomstation plays your sets live.\nWith \"scenes\" and \\ loops.",)"
    R"("category":"Applications","kind":"app","free":false,"owned":true,)"
    R"("store_url":"https://store.example.test/loomstation",)"
    R"("icon_url":"https://cdn.example.test/loomstation/icon.png",)"
    R"("hero_url":"https://cdn.example.test/loomstation/hero.jpg",)"
    R"("gallery":[{"url":"https://cdn.example.test/l/1.png","caption":"Scenes","alt":"The scene view"},)"
    R"({"url":"https://cdn.example.test/l/2.png","caption":"","alt":""}],)"
    R"("channels":[{"channel":"stable","build_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",)"
    R"("version":"3.1.0","notes":"## 3.1.0\n- Faster scene switching","whats_new":"Faster scenes",)"
    R"("total_size":734003200,"published_at":"2025-03-01T12:00:00Z","targets":["Applications","Support"],)"
    R"("archs":["x86_64"]},{"channel":"beta","build_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c",)"
    R"("version":"3.2.0-beta.1","notes":"","whats_new":"","total_size":740000000,)"
    R"("published_at":"2025-03-04T09:30:00.25+01:00","targets":["Applications","Support"],)"
    R"("archs":["arm64","x86_64"],"windows":{"app_dir":{"base":"ProgramFiles","folder":"Fernhollow/Loomstation"},)"
    R"("instdir":"Applications/Fernhollow/Loomstation","launch":"Loomstation.exe","shell_context":"all",)"
    R"("shortcuts":[{"name":"Loomstation Beta","target":"Loomstation.exe","location":"StartMenu",)"
    R"("folder":"Fernhollow Sound Guild","default_on":true}],"preserve":[]}}],)"
    R"("incompatible":[],"required_targets":["Applications"],"default_targets":["Applications","Support"],)"
    R"("windows":{"app_dir":{"base":"ProgramFiles","folder":"Fernhollow/Loomstation"},)"
    R"("instdir":"Applications/Fernhollow/Loomstation","launch":"Loomstation.exe","shell_context":"all",)"
    R"("shortcuts":[{"name":"Loomstation","target":"Loomstation.exe","location":"StartMenu",)"
    R"("folder":"Fernhollow Sound Guild","default_on":true},{"name":"Loomstation","target":"Loomstation.exe",)"
    R"("location":"Desktop","default_on":false}],"uninstall_entry":{"hive":"HKLM","key":"Loomstation",)"
    R"("display_name":"Loomstation","publisher":"Fernhollow Sound Guild"},"preserve":["Applications/Fernhollow/Loomstation/presets/**"]}},)"
    R"({"slug":"tandrel","name":"Tandrel","tagline":"Tape echo.","description":"A tape echo — warm.",)"
    R"("category":"Effects","kind":"plugin","free":true,"owned":true,"store_url":"https://store.example.test/tandrel",)"
    R"("icon_url":null,"hero_url":null,"gallery":[],)"
    R"("channels":[{"channel":"stable","build_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60","version":"1.0.4",)"
    R"("notes":"","whats_new":"","total_size":52428800,"published_at":"2024-12-31T23:59:59Z",)"
    R"("targets":["VST3","CLAP","Components"],"archs":["x86_64"]}],)"
    R"("incompatible":[{"channel":"beta","version":"2.0.0-beta.3","reason":"Requires an ARM processor"}],)"
    R"("required_targets":[],"default_targets":["VST3"]},)"
    R"({"slug":"obs-bridge","name":"OBS Bridge","tagline":"","description":"","category":"","kind":"plugin",)"
    R"("free":false,"owned":false,"store_url":"https://store.example.test/obs-bridge","icon_url":null,)"
    R"("hero_url":"https://cdn.example.test/obs/hero.jpg","gallery":[],"channels":[],"incompatible":[],)"
    R"("required_targets":["OBS"],"default_targets":[]}])";

// The final equality means product_list must stay in the writer's exact form: table key order, no
// spaces, escapes as the writer emits them and the dash as raw UTF-8.
TEST(ModelCatalogue, ProductListReadAndWrittenBackAsThePayload) {
    // Whitespace around the array is accepted and is not part of what is written back.
    auto list = parse_product_list(" " + product_list + "\n");
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 3u);
    const Product& app = (*list)[0];
    EXPECT_EQ(app.kind, Kind::app);
    ASSERT_EQ(app.channels.size(), 2u);
    // The beta head's +01:00 offset is held as 3600 seconds, and the write-back check shows it
    // returns as +01:00 with its .25 fraction.
    EXPECT_EQ(app.channels[1].published_at.offset_seconds, 3600);
    ASSERT_TRUE(app.windows && app.windows->uninstall_entry);
    EXPECT_EQ(app.windows->uninstall_entry->hive, RegistryHive::hklm);
    EXPECT_EQ((*list)[1].incompatible[0].channel, Channel::beta);
    EXPECT_FALSE((*list)[2].owned);

    std::string payload;
    ASSERT_TRUE(serialize_product_list(payload, *list));
    EXPECT_EQ(payload, product_list);

    payload.clear();
    // An empty vector writes "[]", the payload the header gives for no products.
    ASSERT_TRUE(serialize_product_list(payload, {}));
    EXPECT_EQ(payload, "[]");
}

// Each text fails as a whole and yields no partial list. After '[' and the 166-character product,
// its comma sits at 168 and whatever follows starts at 169.
TEST(ModelCatalogue, ProductListRefusedWhole) {
    struct Bad {
        std::string text, message;
    };
    const Bad bad[] = {
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[" + std::string(minimal_product) + ",]", "trailing comma at line 1 column 169"},
        {"[]x", "trailing characters at line 1 column 3"},
        {"[" + std::string(minimal_product) + ",5]",
         "invalid type: integer `5`, expected struct Product at line 1 column 169"},
        {"[" + std::string(minimal_product) + "", "EOF while parsing a list at line 1 column 167"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        auto r = parse_product_list(b.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, b.message);
    }
    // An empty array followed by a newline and a space is a valid, empty catalogue, unlike the
    // empty text above.
    auto empty = parse_product_list("[]\n ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Inserts extra before the closing brace of minimal_product, so extra must begin with a comma,
// which lands at column 166; in ,"owned":null the key's closing quote falls at 173.
std::string with(std::string_view extra) {
    std::string s(minimal_product);
    s.insert(s.size() - 1, extra);
    return s;
}

// Each case pairs an input with the compact text it writes back as, or with its exact error. A
// duplicate is caught at its key's closing quote, before the value, so ,"owned":null reports the
// duplicate and not the null. A missing field is reported at the closing brace, first in table
// order, so free is named even though store_url and channels also come later.
TEST(ModelCatalogue, Product) {
    // 13 values, slug to channels.
    const std::string array13 = R"(["s","n","t","d","","app",true,false,"u",null,null,[],[]])";
    // For short arrays, the length in the message counts positions up to the first missing
    // required member. Four values leave category to its default and stop at kind after 5. Eleven
    // or twelve values both stop at channels after 12. A null kind fails at its first character
    // with "expected value", while a null boolean fails at the end of the null.
    check_cases<Product>({
        {minimal_product, minimal_written},
        {with(R"(,"icon_url":null,"windows":null,"price":{"eur":[1,2]})"), minimal_written},
        {array13,
         R"({"slug":"s","name":"n","tagline":"t","description":"d","category":"","kind":"app",)"
         R"("free":true,"owned":false,"store_url":"u","icon_url":null,"hero_url":null,"gallery":[],)"
         R"("channels":[],"incompatible":[],"required_targets":[],"default_targets":[]})"},
        {R"(["s","n","t","d","","app",true,false,"u",null,null,[]])",
         "invalid length 12, expected struct Product with 17 elements at line 1 column 54"},
        {R"(["s","n","t","d","","app",true,false,"u",null,null])",
         "invalid length 12, expected struct Product with 17 elements at line 1 column 51"},
        {R"(["s","n","t","d"])",
         "invalid length 5, expected struct Product with 17 elements at line 1 column 17"},
        {R"({"slug":"s","name":"n","description":"d","kind":"app"})",
         "missing field `tagline` at line 1 column 54"},
        {with(R"(,"owned":null)"), "duplicate field `owned` at line 1 column 173"},
        {R"({"slug":"s","name":"n","tagline":"t","description":"d","kind":"app","owned":null})",
         "invalid type: null, expected a boolean at line 1 column 80"},
        {with(R"(,"gallery":null)"),
         "invalid type: null, expected a sequence at line 1 column 180"},
        {with(R"(,"slug":"x")"), "duplicate field `slug` at line 1 column 172"},
        {R"({"slug":"s","kind":null})", "expected value at line 1 column 20"},
        {R"({"slug":"s","name":"n","tagline":"t","description":"d","kind":"app","owned":true,)"
         R"("store_url":"u","channels":[]})",
         "missing field `free` at line 1 column 111"},
    });
}

// Input key order and unknown keys do not matter, a one-value array fills the defaults, and a
// defaulted string still refuses null.
TEST(ModelCatalogue, GalleryAndIncompatible) {
    check_cases<GalleryImage>({
        {R"({"url":"u"})", R"({"url":"u","caption":"","alt":""})"},
        {R"({"alt":"a","caption":"c","url":"u","w":1})", R"({"url":"u","caption":"c","alt":"a"})"},
        {R"(["u"])", R"({"url":"u","caption":"","alt":""})"},
        {"[]", "invalid length 0, expected struct GalleryImage with 3 elements at line 1 column 2"},
        {R"({"caption":"c"})", "missing field `url` at line 1 column 15"},
        {R"({"url":"u","caption":null})",
         "invalid type: null, expected a string at line 1 column 25"},
    });
    // A channel also reads from the one-key map form {"beta":null}. An unknown variant fails at
    // the end of its string, column 20 here. ["beta","9"] stops at the missing reason after 2
    // positions, and a duplicate key fails at its closing quote, 27.
    check_cases<IncompatibleBuild>({
        {R"({"channel":"internal","version":"9","reason":"Requires an x64 processor"})", ""},
        {R"({"channel":{"beta":null},"version":"9","reason":"r"})",
         R"({"channel":"beta","version":"9","reason":"r"})"},
        {R"({"channel":"beta","version":"9"})", "missing field `reason` at line 1 column 32"},
        {R"({"channel":"nightly","version":"9","reason":"r"})",
         "unknown variant `nightly`, expected one of `stable`, `beta`, `internal` at line 1 "
         "column 20"},
        {R"(["beta","9"])",
         "invalid length 2, expected struct IncompatibleBuild with 3 elements at line 1 column 12"},
        {R"({"channel":"beta","channel":"beta"})", "duplicate field `channel` at line 1 column 27"},
    });
}

}  // namespace
}  // namespace lt::model
