/*
 * Checks that parse_install turns the text of an install answer into an Install record. The record
 * must be the same for any member order, white space or UUID form, and each kind of bad text must
 * give a fixed message and position. One complete answer from members() is the base: answer_with
 * changes, drops or adds a member, object joins members compactly, and spaced spreads white space
 * through them. The last test runs every case through read_install_direct, read_install_buffered
 * and parse_install together and compares their outcomes.
 */
#include "client/model/install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lt::model {
namespace {

// The members of a complete answer, one per entry, "windows" last.
std::vector<std::string> members() {
    // Each entry is one member without a separating comma, so object can join them and answer_with
    // can find one by the start of its text; every key here appears once.
    return {
        R"("slug":"tandrel")",
        R"("name":"Tandrel")",
        R"("kind":"plugin")",
        R"("channel":"beta")",
        R"("build_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")",
        R"("version":"2.0.0-beta.3")",
        R"("platform":"windows")",
        R"("launch_path":null)",
        R"("launch_args":[])",
        R"("manifest":{"format":1,"files":[{"path":"VST3/Tandrel.vst3","size":3,"hash":"h","chunks":[["c",0,3]]}]})",
        R"("depot_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")",
        R"("chunk_base_url":"https://chunks.example.test/c/")",
        R"("required_targets":["VST3"])",
        R"("default_targets":["VST3","CLAP"])",
        R"("post_install":["disable_legacy_tandrel_vst3"])",
        R"("archs":["x86_64"])",
        R"("windows":{"instdir":"VST3/Tandrel","shell_context":"all"})",
    };
}

// s holds only "{" until the first item is added, so size() > 1 tells whether a comma must come
// first; an empty list gives "{}", and no white space is ever added.
std::string object(const std::vector<std::string>& m) {
    std::string s = "{";
    for (const auto& item : m) s += (s.size() > 1 ? "," : "") + item;
    return s + "}";
}

// The answer with the member at `key` replaced by `member` (removed when empty); a key not
// there gets `member` appended.
std::string answer_with(std::string_view key, std::string_view member) {
    // A fresh copy per call, so one case's change never reaches another.
    auto m = members();
    std::string prefix = "\"" + std::string(key) + "\":";
    bool found = false;
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (it->starts_with(prefix)) {
            found = true;
            if (member.empty())
                m.erase(it);
            else
                *it = std::string(member);
            // erase invalidates the iterator, so the loop must stop here; only the first match is
            // ever changed.
            break;
        }
    }
    // A member text may hold several comma-joined members, so appending under an unused key such
    // as "x" is how the cases add a second "slug", "manifest" or "windows" after the first.
    if (!found)
        m.emplace_back(member);
    return object(m);
}

// Returns "(read fine)" when the text reads, so one string column in the case tables can hold both
// outcomes; on failure it expects the error code "json" and returns the message.
std::string error_of(std::string_view body) {
    auto r = parse_install(body);
    if (r)
        return "(read fine)";
    // EXPECT rather than ASSERT, so the message is still returned and compared when the code is
    // wrong.
    EXPECT_EQ(r.error().code, "json");
    return r.error().message;
}

TEST(ModelInstall, ReadsEveryMember) {
    auto a = parse_install(object(members()));
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->slug, "tandrel");
    EXPECT_EQ(a->kind, Kind::plugin);
    EXPECT_EQ(a->channel, Channel::beta);
    EXPECT_EQ(a->build_id.to_string(), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(a->platform, Platform::windows);
    // A null launch_path reads as an empty optional rather than failing.
    EXPECT_FALSE(a->launch_path);
    ASSERT_EQ(a->manifest.files.size(), 1u);
    // The chunk ["c",0,3] becomes a ChunkRef with the same three values in order.
    EXPECT_EQ(a->manifest.files[0].chunks[0], (ChunkRef{"c", 0, 3}));
    EXPECT_EQ(a->default_targets, (std::vector{InstallTarget::vst3, InstallTarget::clap}));
    EXPECT_EQ(a->post_install, std::vector{PostInstall::disable_legacy_tandrel_vst3});
    ASSERT_TRUE(a->windows);
    EXPECT_EQ(a->windows->instdir, "VST3/Tandrel");

    // Any order, "windows" first, gives the same record; so does every UUID form.
    auto m = members();
    std::vector<std::string> reversed(m.rbegin(), m.rend());
    // Comparing whole results checks every field, including those not tested one by one above.
    EXPECT_EQ(parse_install(object(reversed)), a);
    // The forms are upper case, braced, URN-prefixed in upper case, and without hyphens; each must
    // give the same Uuid as the lower-case hyphenated one.
    for (std::string_view form :
         {"0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", "{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}",
          "URN:UUID:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b"}) {
        SCOPED_TRACE(std::string(form));
        auto b =
            parse_install(answer_with("build_id", R"("build_id":")" + std::string(form) + "\""));
        // ASSERT stops this form's checks before b is dereferenced when it failed.
        ASSERT_TRUE(b) << b.error().message;
        EXPECT_EQ(b->build_id, a->build_id);
    }
}

TEST(ModelInstall, MembersAndTheirDefaults) {
    // One table row: the text and the expected message, with its position written out unless
    // at_brace adds it.
    struct Case {
        std::string body;
        std::string message;  // "(read fine)" when it reads
        // Found after the object has closed: the error stands at its closing brace.
        bool at_brace = false;
    };
    // Unknown members are read and dropped even when given twice. An enumeration may come as a
    // one-key map whose value is null or an empty map, and post_install takes entries it does not
    // name. A required member that is absent, or a defaulted list that is null, fails.
    const Case cases[] = {
        // Optional members may be missing or null; lists default to empty.
        {answer_with("windows", ""), "(read fine)"},
        {answer_with("windows", R"("windows":null)"), "(read fine)"},
        {answer_with("launch_path", ""), "(read fine)"},
        {answer_with("archs", ""), "(read fine)"},
        {answer_with("depot_key", R"("depot_key":"")"), "(read fine)"},
        {answer_with("extra", R"("extra":{"deep":[1,{"x":null}]},"extra":5)"), "(read fine)"},
        {answer_with("kind", R"("kind":{"app":null})"), "(read fine)"},
        {answer_with("kind", R"("kind":{"app":{}})"), "(read fine)"},
        {answer_with("post_install", R"("post_install":["something_new",{"x":null}])"),
         "(read fine)"},
        {"{}", "missing field `slug`", true},
        {answer_with("slug", R"("Slug":"tandrel")"), "missing field `slug`", true},
        {answer_with("launch_args", ""), "missing field `launch_args`", true},
        {answer_with("archs", R"("archs":null)"), "invalid type: null, expected a sequence", true},
        {answer_with("archs", R"("archs":["x86"])"),
         "unknown variant `x86`, expected `arm64` or `x86_64`", true},
        {answer_with("kind", R"("kind":{})"), "invalid value: map, expected map with a single key",
         true},
        {answer_with("kind", R"("kind":{"app":1})"), "invalid type: integer `1`, expected unit",
         true},
        {answer_with("kind", R"("kind":1)"), "invalid type: integer `1`, expected string or map",
         true},
        {answer_with("build_id", R"("build_id":"g190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")"),
         "UUID parsing failed: invalid character: found `g` at 1", true},
        {answer_with("build_id", R"("build_id":5)"),
         "invalid type: integer `5`, expected a formatted UUID string", true},
        {answer_with("name", R"("name":["Tandrel"])"), "invalid type: sequence, expected a string",
         true},
        {answer_with("manifest", R"("manifest":[1,[],3])"),
         "invalid length 3, expected 2 elements in sequence", true},
        {answer_with("manifest", R"("manifest":{"format":1,"files":[["p",1,"h",false]]})"),
         "invalid length 4, expected struct FileEntry with 5 elements", true},
        {"[]", "invalid type: sequence, expected struct Install at line 1 column 0"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {object(members()) + "x", "trailing characters at line 1 column 601"},
        {object(members()) + " \n", "(read fine)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string expected = c.message;
        if (c.at_brace)
            expected += " at line 1 column " + std::to_string(c.body.size());
        EXPECT_EQ(error_of(c.body), expected);
    }
}

// In the first case, column 34 is the closing quote of the second "windows" key, so the error
// comes before that value is read; the earlier "slug":5, a wrong type, is never reported.
TEST(ModelInstall, DuplicatesAreFoundInTheirStage) {
    // A second "windows" fails as soon as its key is read, even when both are null.
    EXPECT_EQ(error_of(R"({"windows":null,"slug":5,"windows":null})"),
              "duplicate field `windows` at line 1 column 34");
    // Any other member given twice fails only after the object has closed, at its brace.
    EXPECT_EQ(error_of("{\"slug\":\"a\",\n\"slug\":\"b\"\n}"),
              "duplicate field `slug` at line 3 column 1");
    // The body is 38 bytes long, so column 38 is its closing brace, not the second key.
    EXPECT_EQ(error_of(R"({"launch_path":null,"launch_path":"x"})"),
              "duplicate field `launch_path` at line 1 column 38");
}

TEST(ModelInstall, ErrorsComeInReadingOrder) {
    struct Case {
        std::string_view what;
        std::string body;
        std::string message;
    };
    // In the nesting case the 14-byte prefix {"slug":5,"x": puts the failing bracket at column
    // 141, the 127th '['. In the document-order case column 19 is the closing brace, where
    // conversion errors are reported, and "name" is named because it comes first.
    const Case cases[] = {
        {"a syntax error late wins over a wrong type early", R"({"slug":5,"name":"n","x":[1,,2]})",
         "expected value at line 1 column 29"},
        {"the end of the text wins over a wrong type", R"({"slug":5,"name":"n")",
         "EOF while parsing an object at line 1 column 20"},
        {"nesting under an unknown key counts",
         R"({"slug":5,"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "recursion limit exceeded at line 1 column 141"},
        {"an error inside windows is found while reading",
         R"({"slug":5,"windows":{"instdir":1,"shell_context":"all"}})",
         "invalid type: integer `1`, expected a string at line 1 column 32"},
        {"conversions go in document order", R"({"name":1,"slug":2})",
         "invalid type: integer `1`, expected a string at line 1 column 19"},
        {"a conversion error wins over a missing member", R"({"launch_args":{}})",
         "invalid type: map, expected a sequence at line 1 column 18"},
        {"a duplicate is found in document order among conversions",
         R"({"slug":"a","slug":"b","name":5})", "duplicate field `slug` at line 1 column 32"},
        {"missing members are named in their fixed order", R"({"version":"1","name":"n"})",
         "missing field `slug` at line 1 column 26"},
        {"trailing characters come last", R"({"name":"n"} x)",
         "missing field `slug` at line 1 column 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(c.body), c.message);
    }
}

// Levels of empty arrays opened and then closed; for example, nested(2) is "[[]]".
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// The answer with white space around every token of its structure.
std::string spaced(const std::vector<std::string>& m) {
    std::string s = " {\n  ";
    for (std::size_t i = 0; i < m.size(); ++i) {
        std::string item = m[i];
        // Every key-closing quote followed by a colon, nested keys included, gets a space before
        // the colon and a tab after it. at then moves 4 bytes, past the new quote, space, colon
        // and tab, so the same place is not found again.
        for (std::size_t at = 0; (at = item.find("\":", at)) != std::string::npos; at += 4)
            item.replace(at, 2, "\" :\t");
        // Members are parted by a space, a comma, CR LF and two spaces, so every kind of JSON
        // white space appears in the text.
        s += (i > 0 ? " ,\r\n  " : "") + item;
    }
    return s + "\n} \n";
}

// A manifest of one file whose entry carries `extra` as an unknown member.
std::string manifest_with_extra(std::string_view extra) {
    // The unknown value sits three levels below the answer's object (in the manifest object, the
    // files array and the entry object). That is why its depth limits in the cases are 123 and
    // 124, against 126 and 127 for a top-level member.
    return R"("manifest":{"format":1,"files":[{"path":"p","size":3,"hash":"h","chunks":[["c",0,3]],"x":)" +
           std::string(extra) + "}]}";
}

// parse_install takes valid answers straight from the text and reads anything else the
// buffered way. Whatever the direct reader takes, the buffered one must take too, with an
// equal record; and parse_install must answer exactly as the buffered reader does, errors
// included.
TEST(ModelInstall, DirectReadingNeverDiffersFromBuffered) {
    struct Case {
        std::string_view what;
        std::string body;
        bool direct;  // the direct reader takes it
        bool reads;   // the answer reads at all
    };
    const auto m = members();
    // Every row the direct reader takes also reads. The two rows that read without being taken
    // directly, the enumeration as a map with an empty map and the deep value inside windows, are
    // read only by the buffered reader. The edge rows use 4294967295 and 18446744073709551615, the
    // largest u32 and u64, and one more than each.
    const Case cases[] = {
        {"compact, in declaration order", object(m), true, true},
        {"members in reverse order", object({m.rbegin(), m.rend()}), true, true},
        {"white space everywhere", spaced(m), true, true},
        {"escaped keys naming fields", answer_with("slug", R"("\u0073lug":"tandrel")"), true, true},
        {"escaped windows key", answer_with("windows", R"("\u0077indows":null)"), true, true},
        {"unknown members, one twice", answer_with("x", R"("x":{"a":[1,2.5,null]},"x":"y")"), true,
         true},
        {"manifest in array form",
         answer_with("manifest", R"("manifest":[1,[["p",3,"h",true,[["c",0,3]]]]])"), true, true},
        {"file entry without executable in array form",
         answer_with("manifest", R"("manifest":[1,[["p",3,"h"]]])"), false, false},
        {"manifest array one too long", answer_with("manifest", R"("manifest":[1,[],3])"), false,
         false},
        {"enumeration as a map with null", answer_with("kind", R"("kind":{"plugin":null})"), true,
         true},
        {"enumeration as a map with an empty map (buffered only)",
         answer_with("kind", R"("kind":{"plugin":{}})"), false, true},
        {"post-install step of an unknown name",
         answer_with("post_install", R"("post_install":["new_step"])"), true, true},
        {"launch_path null", answer_with("launch_path", R"("launch_path":null)"), true, true},
        {"launch_args null", answer_with("launch_args", R"("launch_args":null)"), false, false},
        {"defaulted list null", answer_with("archs", R"("archs":null)"), false, false},
        {"manifest twice", answer_with("x", R"("manifest":{"format":1,"files":[]})"), false, false},
        {"slug twice, same value", answer_with("x", R"("slug":"tandrel")"), false, false},
        {"windows twice", answer_with("x", R"("windows":null)"), false, false},
        {"a key differing in case only", answer_with("slug", R"("Slug":"tandrel")"), false, false},
        {"the array form of the answer", "[" + object(m).substr(1, object(m).size() - 2) + "]",
         false, false},
        {"an empty body", "", false, false},
        {"a byte-order mark", "\xEF\xBB\xBF" + object(m), false, false},
        {"trailing text", object(m) + " x", false, false},
        {"trailing comma", object(m).insert(object(m).size() - 1, ","), false, false},
        {"chunk size at the u32 edge",
         answer_with(
             "manifest",
             R"("manifest":{"format":1,"files":[["p",4294967295,"h",false,[["c",0,4294967295]]]]})"),
         true, true},
        {"chunk size past the u32 edge",
         answer_with("manifest",
                     R"("manifest":{"format":1,"files":[["p",1,"h",false,[["c",0,4294967296]]]]})"),
         false, false},
        {"offset at the u64 edge",
         answer_with(
             "manifest",
             R"("manifest":{"format":1,"files":[["p",1,"h",false,[["c",18446744073709551615,1]]]]})"),
         true, true},
        {"offset past the u64 edge",
         answer_with(
             "manifest",
             R"("manifest":{"format":1,"files":[["p",1,"h",false,[["c",18446744073709551616,1]]]]})"),
         false, false},
        {"minus zero as a size", answer_with("manifest", R"("manifest":[-0,[]])"), false, false},
        // Values under unknown keys are held, not skipped, in buffered reading: they meet the
        // nesting limit and every string and number check, at any depth.
        {"unknown value nested to the limit", answer_with("x", "\"x\":" + nested(126)), true, true},
        {"unknown value nested past the limit", answer_with("x", "\"x\":" + nested(127)), false,
         false},
        {"unknown value in a file entry, to the limit",
         answer_with("manifest", manifest_with_extra(nested(123))), true, true},
        {"unknown value in a file entry, past the limit",
         answer_with("manifest", manifest_with_extra(nested(124))), false, false},
        {"lone surrogate under an unknown key",
         answer_with("manifest", manifest_with_extra(R"("\ud800")")), false, false},
        {"invalid UTF-8 under an unknown key",
         answer_with("manifest", manifest_with_extra("\"\xFF\"")), false, false},
        {"number out of range under an unknown key",
         answer_with("manifest", manifest_with_extra("1e400")), false, false},
        // Inside "windows" both readers skip unknown values; the direct one is stricter there
        // and leaves the answer to the buffered one.
        {"deep unknown value inside windows",
         answer_with("windows",
                     R"("windows":{"instdir":"VST3/Tandrel","shell_context":"all","x":)" +
                         nested(200) + "}"),
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The direct reader fills this record in place and returns whether it took the text; the
        // record is compared only when it did.
        Install direct;
        bool taken = read_install_direct(c.body, direct);
        auto buffered = read_install_buffered(c.body);
        auto combined = parse_install(c.body);
        EXPECT_EQ(taken, c.direct);
        EXPECT_EQ(buffered.has_value(), c.reads) << (buffered ? "" : buffered.error().message);
        if (taken) {
            EXPECT_TRUE(buffered) << buffered.error().message;
            if (buffered) {
                EXPECT_EQ(direct, *buffered);
            }
        }
        // parse_install must match the buffered reader both ways: equal records on success, equal
        // messages on failure.
        EXPECT_EQ(combined.has_value(), buffered.has_value());
        if (combined && buffered) {
            EXPECT_EQ(*combined, *buffered);
        } else if (!combined && !buffered) {
            EXPECT_EQ(combined.error().message, buffered.error().message);
        }
    }
}

}  // namespace
}  // namespace lt::model
