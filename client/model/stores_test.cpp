/*
 * Checks each store against golden pretty texts, which must read and then write back to the same
 * bytes, and checks the exact error messages, with line and column, for malformed input. It also
 * covers the array form of records, where defaulted trailing fields may be left off, duplicate and
 * unknown keys, and the one write failure, a location that is not UTF-8.
 */
#include "client/model/stores.h"

#include <gtest/gtest.h>

#include "client/model/test_support.h"

namespace lt::model {
namespace {

using testing::check_cases;

// installed.json as the library writes it: slugs in byte order, every key of each record in
// declaration order, lists one element a line.
constexpr std::string_view installed_golden = R"({
  "loomstation": {
    "slug": "loomstation",
    "name": "Loomstation",
    "kind": "app",
    "channel": "beta",
    "build_id": "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
    "version": "3.2.0-beta.1",
    "size": 734003200,
    "launch_path": "Applications/Fernhollow/Loomstation/Loomstation.exe",
    "launch_args": [
      "--scene",
      "last"
    ],
    "locations": [
      "/sandbox/Applications/Fernhollow",
      "/sandbox/Support/Loomstation"
    ],
    "targets": [
      "Applications",
      "Support"
    ],
    "installed_at": 1740830400
  },
  "tandrel": {
    "slug": "tandrel",
    "name": "Tandrel",
    "kind": "plugin",
    "channel": "stable",
    "build_id": "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60",
    "version": "1.0.4",
    "size": 0,
    "launch_path": null,
    "launch_args": [],
    "locations": [],
    "targets": [],
    "installed_at": 0
  }
})";

// The second record holds no choices: channel and targets are written as null, while
// desktop_shortcut is omitted entirely, since that field is omitted_when_absent rather than
// null_when_absent.
constexpr std::string_view prefs_golden = R"({
  "loomstation": {
    "channel": "beta",
    "targets": [
      "Applications"
    ],
    "desktop_shortcut": false
  },
  "tandrel": {
    "channel": null,
    "targets": null
  }
})";

TEST(ModelStores, InstalledJsonGolden) {
    auto store = parse_installed(installed_golden);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_EQ(store->size(), 2u);
    const InstalledProduct& l = store->at("loomstation");
    // Locations read as filesystem paths and compare as such.
    EXPECT_EQ(l.locations[1], std::filesystem::path("/sandbox/Support/Loomstation"));
    EXPECT_EQ(l.targets, (std::vector{InstallTarget::applications, InstallTarget::support}));
    auto text = installed_text(*store);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, installed_golden);

    // An empty store is written as "{}" with no line breaks inside.
    EXPECT_EQ(*installed_text({}), "{}");

    // A location that is not Unicode stops the whole write.
    (*store)["tandrel"].locations.push_back(std::filesystem::path("/sandbox/\xff"));
    auto bad = installed_text(*store);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

TEST(ModelStores, InstalledProductRecord) {
    // base stops after "size"; rest carries the required keys after "launch_path", leaving out
    // "launch_path" and "targets" so they take null and [] in the written text.
    const std::string base =
        R"({"slug":"t","name":"T","kind":"plugin","channel":"stable","build_id":")"
        R"(0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60","version":"1","size":1,)";
    const std::string rest = R"("launch_args":[],"locations":["/x"],"installed_at":5})";
    const std::string written = base + R"("launch_path":null,"launch_args":[],)"
                                       R"("locations":["/x"],"targets":[],"installed_at":5})";
    check_cases<InstalledProduct>({
        {base + rest, written},
        {base + R"("launch_path":null,"uninstalled":{"at":[1]},)" + rest, written},
        {base + R"("launch_path":"Applications/T/T.exe","launch_args":["-a"],)"
                R"("locations":["/x","/y"],"targets":["VST3","OBS"],"installed_at":5})",
         ""},
        {R"({"slug":"t","name":"T","kind":"plugin","channel":"stable","build_id":)"
         R"("{0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A60}","version":"1","size":1,)" +
             rest,
         written},
        {base + R"("launch_args":[],"locations":["/x"]})",
         "missing field `installed_at` at line 1 column 167"},
        {base + R"("launch_args":[],"locations":[5],"installed_at":5})",
         "invalid type: integer `5`, expected path string at line 1 column 162"},
        {base + R"("size":2,)" + rest, "duplicate field `size` at line 1 column 137"},
        {base + R"("targets":null,)" + rest,
         "invalid type: null, expected a sequence at line 1 column 145"},
        // "targets" takes its default; the missing one is "installed_at", at position 11.
        {R"(["t","T","plugin","stable","0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60","1",1,null,[],[]])",
         "invalid length 11, expected struct InstalledProduct with 12 elements at line 1 column "
         "83"},
        {R"(["t","T","plugin","stable","0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60","1",1,null,[],[],)"
         R"([],7])",
         R"({"slug":"t","name":"T","kind":"plugin","channel":"stable","build_id":")"
         R"(0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60","version":"1","size":1,"launch_path":null,)"
         R"("launch_args":[],"locations":[],"targets":[],"installed_at":7})"},
    });
}

TEST(ModelStores, StoreFileShape) {
    struct Bad {
        std::string_view text, message;
    };
    // Empty text, an array where the store's map is needed, a second value after the first, and an
    // unknown channel are each refused whole.
    const Bad bad[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {R"({"a":{"channel":"nightly"}})",
         "unknown variant `nightly`, expected one of `stable`, `beta`, `internal` at line 1 "
         "column 25"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(std::string(b.text));
        auto r = parse_prefs(b.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, b.message);
    }
    // A slug met twice keeps the later record.
    auto twice = parse_prefs(R"({"a":{"channel":"beta"},"a":{"channel":"internal"}})");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->at("a").channel, Channel::internal);
}

TEST(ModelStores, PrefsJsonGolden) {
    auto store = parse_prefs(prefs_golden);
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(prefs_text(*store), prefs_golden);
    EXPECT_EQ(prefs_text({}), "{}");

    check_cases<Prefs>({
        {"{}", R"({"channel":null,"targets":null})"},
        {R"({"desktop_shortcut":null,"x":1})", R"({"channel":null,"targets":null})"},
        {R"({"desktop_shortcut":true})",
         R"({"channel":null,"targets":null,"desktop_shortcut":true})"},
        {R"({"channel":"beta","targets":[],"desktop_shortcut":false})", ""},
        {"[]", R"({"channel":null,"targets":null})"},
        {R"([null,["CLAP"]])", R"({"channel":null,"targets":["CLAP"]})"},
        {R"({"channel":"beta","channel":null})", "duplicate field `channel` at line 1 column 27"},
        {R"({"targets":["AAX"]})",
         "unknown variant `AAX`, expected one of `Applications`, `VST3`, `Components`, `CLAP`, "
         "`Support`, `OBS` at line 1 column 17"},
        {R"({"desktop_shortcut":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 25"},
    });
}

TEST(ModelStores, SettingsJsonGolden) {
    struct Case {
        std::optional<bool> value;
        std::string_view text;
    };
    // auto_update is null_when_absent, so an unset value is written as null rather than left out;
    // each text must also read back to the same value.
    const Case cases[] = {
        {true, "{\n  \"auto_update\": true\n}"},
        {false, "{\n  \"auto_update\": false\n}"},
        {std::nullopt, "{\n  \"auto_update\": null\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(settings_text(Settings{c.value}), c.text);
        auto back = parse_settings(c.text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->auto_update, c.value);
    }
    EXPECT_EQ(parse_settings("{}")->auto_update, std::nullopt);
    // The array form takes at most one element, so a second one is refused as trailing characters
    // at column 7.
    EXPECT_EQ(parse_settings("[true]")->auto_update, true);
    EXPECT_EQ(parse_settings("[]")->auto_update, std::nullopt);
    EXPECT_EQ(parse_settings("[true,false]").error().message,
              "trailing characters at line 1 column 7");
    // A repeated key inside settings is an error, unlike a repeated slug in a store.
    EXPECT_EQ(parse_settings(R"({"auto_update":true,"auto_update":true})").error().message,
              "duplicate field `auto_update` at line 1 column 33");
}

}  // namespace
}  // namespace lt::model
