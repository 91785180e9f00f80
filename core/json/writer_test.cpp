/*
 * Checks the writer through the typed to_json and from_json codecs. It covers the layout of both
 * styles, string escapes checked against escaped_size and against reading back, the integer
 * extremes, map key order, enum lists and a failing path. It also checks that writing to a sink in
 * pieces of any size gives exactly the text written whole.
 */
#include <gtest/gtest.h>

#include "core/json/test_types.h"

namespace lt::json::testing {
namespace {

TEST(JsonWriter, CompactAndPrettyLayout) {
    // An empty optional is written as null for c but left out for d, as the expected text shows.
    Sample s{"x", {}, std::nullopt, std::nullopt};
    EXPECT_EQ(*to_json(s), R"({"a":"x","b":[],"c":null})");
    EXPECT_EQ(*to_json(s, Style::pretty), "{\n  \"a\": \"x\",\n  \"b\": [],\n  \"c\": null\n}");

    Prefs p{Channel::beta, {Target::vst3, Target::clap}};
    EXPECT_EQ(*to_json(p), R"({"channel":"beta","targets":["VST3","CLAP"]})");
    EXPECT_EQ(*to_json(p, Style::pretty),
              "{\n  \"channel\": \"beta\",\n  \"targets\": [\n    \"VST3\",\n    \"CLAP\"\n  ]\n}");

    Sample nested{"x", {"1"}, "3", "4"};
    EXPECT_EQ(*to_json(nested), R"({"a":"x","b":["1"],"c":"3","d":"4"})");

    std::vector<Sample> list{s, s};
    EXPECT_EQ(*to_json(list, Style::pretty),
              "[\n  {\n    \"a\": \"x\",\n    \"b\": [],\n    \"c\": null\n  },\n"
              "  {\n    \"a\": \"x\",\n    \"b\": [],\n    \"c\": null\n  }\n]");
    // Empty containers stay on one line in pretty style, because end_array and end_object add no
    // line break when nothing was written inside.
    EXPECT_EQ(*to_json(std::vector<int64_t>{}, Style::pretty), "[]");
    EXPECT_EQ(*to_json(std::map<std::string, bool>{}, Style::pretty), "{}");
}

TEST(JsonWriter, Values) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case strings[] = {
        {"plain", R"("plain")"},
        {std::string("\x1f\xc3\xa9", 3), "\"\\u001f\xc3\xa9\""},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x7f", 3), "\"\\u0000\\u0001\x7f\""},
    };
    for (const auto& c : strings) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(*to_json(c.text), c.json);
        EXPECT_EQ(*from_json<std::string>(c.json), c.text);
        EXPECT_EQ(escaped_size(c.text), c.json.size());
    }
    // The largest unsigned and the smallest signed 64-bit values are the longest texts the two
    // integer writers produce.
    EXPECT_EQ(*to_json(std::uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(*to_json(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
    EXPECT_EQ(*to_json(true), "true");
    // Keys come out in the map's order, "a" < "ab" < "b", whatever order they were listed in.
    EXPECT_EQ(*to_json(std::map<std::string, int64_t>{{"ab", 1}, {"a", 2}, {"b", 3}}),
              R"({"a":2,"ab":1,"b":3})");
}

TEST(JsonWriter, EnumListsKeepOrderAndRepeats) {
    // Order and repeats must survive a write, a read and a second write.
    std::vector<Target> t{Target::obs, Target::vst3, Target::obs};
    auto once = *to_json(t);
    EXPECT_EQ(once, R"(["OBS","VST3","OBS"])");
    EXPECT_EQ(*to_json(*from_json<std::vector<Target>>(once)), once);
}

TEST(JsonWriter, PathThatIsNotUtf8Fails) {
    // The failing and the passing write differ only in the path field.
    Product p{"s", "n", Kind::app, false, 0, {}, {}, {}, std::filesystem::path("a\xff")};
    auto r = to_json(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{"json", "path contains invalid UTF-8 characters"}));
    p.path = "ok/\xc3\xa9";
    EXPECT_TRUE(to_json(p));
}

// Written to a sink a few bytes at a time, a document is the same text as written whole:
// pieces end at element and key boundaries, inside pretty indentation as well.
TEST(JsonWriter, AnyPieceSizeGivesTheWholeText) {
    // Escapes, control bytes, non-ASCII bytes, empty lists and absent optionals, so that pieces
    // end in many kinds of places.
    std::vector<Sample> samples{
        {"plain", {"a", "b"}, std::nullopt, "d"},
        {"q\"b\\s/\b\t\n\f\r", {std::string("\0\x01\x7f", 3)}, "x", std::nullopt},
        {"S\xc3\xa9quence/\xe3\x82\xb5\xe3\x83\xb3\xe3\x83\x97\xe3\x83\xab",
         {},
         "\xf0\x9f\x8e\xb9",
         "\x1f"}};
    for (Style style : {Style::compact, Style::pretty}) {
        const std::string whole = *to_json(samples, style);
        // With a piece size of 1 the writer drains at every element and key. A size at or above
        // the document's length must give a single piece, handed over by finish().
        for (std::size_t piece_bytes : {1, 7, 64, 1 << 16}) {
            SCOPED_TRACE(piece_bytes);
            std::string out, joined;
            std::size_t pieces = 0;
            Writer w(
                out, style,
                [&](std::string_view piece) {
                    joined += piece;
                    ++pieces;
                    return true;
                },
                piece_bytes);
            Codec<std::vector<Sample>>::write(w, samples);
            w.finish();
            EXPECT_FALSE(w.failed());
            EXPECT_EQ(joined, whole);
            // After finish() everything has been handed over, so the buffer string is left empty.
            EXPECT_TRUE(out.empty());
            // The document is split exactly when a piece is smaller than the whole text.
            EXPECT_EQ(pieces > 1, piece_bytes < whole.size());
        }
    }
}

// A sink that can take no more ends the document: the writer fails, is handed nothing after,
// and the sink's own error is what the caller gets.
TEST(JsonWriter, ASinkThatFailsEndsTheWriting) {
    std::vector<std::string> values(2000, std::string(100, 'x'));  // a few pieces
    int calls = 0;
    auto r = write_json_to(
        [&](std::string_view) -> Result<void> {
            // The second piece fails. The sink's own error, not sink_failed_message, is what
            // write_json_to returns.
            if (++calls == 2)
                return fail("io", "No space left on device");
            return {};
        },
        values, Style::compact);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{"io", "No space left on device"}));
    // calls stays at 2: after the failure the writer hands the sink nothing more, not even at
    // finish.
    EXPECT_EQ(calls, 2);

    std::string streamed;
    ASSERT_TRUE(write_json_to(
        [&](std::string_view piece) -> Result<void> {
            streamed += piece;
            return {};
        },
        values, Style::compact));
    // Streaming to a sink that always succeeds gives the same text as writing to a string.
    EXPECT_EQ(streamed, *to_json(values));
}

}  // namespace
}  // namespace lt::json::testing
