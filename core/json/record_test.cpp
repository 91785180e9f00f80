/*
 * Tests the record codecs through from_json, from_value and to_json. The cases cover a field with
 * its own codec, how each field kind settles a missing key, the array form with trailing defaults,
 * and exact reader messages with their line and column. They also cover skipping extra values at
 * any depth, the nesting limit and duplicate map keys. The record types other than Note come from
 * test_types.h.
 */
#include <gtest/gtest.h>

#include "core/json/test_types.h"

namespace lt::json::testing {
namespace {

// A field rule of its own: null reads as the empty text, and the empty text is written as null.
struct NullAsEmpty {
    // Looks at the first non-space character. On 'n' it consumes that letter and requires the
    // remaining "ull", so the text null clears `out`. Anything else goes to the plain string
    // codec, so a number still fails as it would for a std::string.
    static bool read(Reader& r, std::string& out) {
        if (r.skip_ws() == 'n') {
            r.eat();
            out.clear();
            return r.parse_ident("ull");
        }
        return Codec<std::string>::read(r, out);
    }
    // The held-value path, used by from_value and buffered reading. It mirrors read: null becomes
    // the empty text, and every other value is converted by the string codec.
    static bool convert(const Value& v, std::string& out, Held& h) {
        if (v.is_null()) {
            out.clear();
            return true;
        }
        return Codec<std::string>::convert(v, out, h);
    }
    static void write(Writer& w, const std::string& v) {
        if (v.empty())
            w.null();
        else
            w.string(v);
    }
    // write_fields asks the codec's is_absent before checking for std::optional, so an
    // omitted_when_absent field with this rule is left out when its text is empty.
    static bool is_absent(const std::string& v) { return v.empty(); }
};

struct Note {
    std::string title;
    std::string body;
    std::string tag;
    bool operator==(const Note&) const = default;
};

}  // namespace
}  // namespace lt::json::testing

template <>
struct lt::json::Record<lt::json::testing::Note> {
    using T = lt::json::testing::Note;
    static constexpr std::string_view name = "Note";
    // title keeps the plain string codec, so null fails there. body is defaulted: a missing key
    // reads as empty, and it may be missing at the end of the array form. It is still always
    // written. tag is dropped from the output whenever it is empty.
    static constexpr auto fields =
        std::tuple{required("title", &T::title), defaulted<testing::NullAsEmpty>("body", &T::body),
                   omitted_when_absent<testing::NullAsEmpty>("tag", &T::tag)};
};

namespace lt::json::testing {
namespace {

TEST(JsonRecord, FieldWithARuleOfItsOwn) {
    auto n = from_json<Note>(R"({"title":"t","body":null,"tag":null})");
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, (Note{"t", "", ""}));
    // An empty body is written as null, because defaulted fields are always written. The empty tag
    // is not written at all.
    EXPECT_EQ(*to_json(*n), R"({"title":"t","body":null})");
    EXPECT_EQ(*to_json(Note{"t", "b", "g"}), R"({"title":"t","body":"b","tag":"g"})");
    // Column 13 is the last letter of null: `{"title":` takes columns 1 to 9 and null takes
    // columns 10 to 13.
    EXPECT_EQ(from_json<Note>(R"({"title":null})").error().message,
              "invalid type: null, expected a string at line 1 column 13");
    // The array form goes through convert rather than read, so NullAsEmpty::convert handles both
    // null elements.
    auto held = from_value<Note>(*Value::parse(R"(["t",null,null])"), Held::Mode::buffered);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->body, "");
}

// Returns "(read fine)" on success, so the message table can also hold inputs that must be
// accepted. Every failure must carry the code "json".
template <class T>
std::string read_error(std::string_view text) {
    auto r = from_json<T>(text);
    if (r)
        return "(read fine)";
    EXPECT_EQ(r.error().code, "json");
    return r.error().message;
}

TEST(JsonRecord, FieldKindsSettleMissingKeys) {
    // Only the required member is given. Every other member settles to its empty value, and the
    // optional ones settle to nullopt.
    auto s = from_json<Sample>(R"({"a":"x"})");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(*s, (Sample{"x", {}, std::nullopt, std::nullopt}));

    // Keys arrive in reverse order. ObjectFields tries the expected next key first and falls back
    // to a full search, so any order still reads.
    auto full = from_json<Sample>(R"({"d":"4","c":"3","b":["1","2"],"a":"x"})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(*full, (Sample{"x", {"1", "2"}, "3", "4"}));

    // Null reads as absent for the optional members.
    auto nulls = from_json<Sample>(R"({"a":"x","c":null,"d":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->c);
    EXPECT_FALSE(nulls->d);
}

TEST(JsonRecord, ArrayForm) {
    auto c = from_json<ChunkRef>(R"(["ab",5,7])");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(*c, (ChunkRef{"ab", 5, 7}));

    // Trailing defaulted fields may be left off; the optional one with a default too.
    auto p = from_json<Product>(R"(["s","n","plugin",true,-3,["OBS"],null])");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(*p, (Product{"s", "n", Kind::plugin, true, -3, {Target::obs}, {}, {}, {}}));
    // An optional field without a default gets no exemption.
    EXPECT_EQ(from_json<Product>(R"(["s","n","plugin"])").error().message,
              "invalid length 6, expected struct Product with 9 elements at line 1 column 18");

    auto sample = from_json<Sample>(R"(["x",["y"],null,null])");
    ASSERT_TRUE(sample) << sample.error().message;
}

TEST(JsonRecord, ReaderMessages) {
    struct Case {
        std::string_view text;
        std::string_view message;
        int which;  // 0 Product, 1 ChunkRef, 2 Failure, 3 Sample, 4 Prefs
    };
    const Case cases[] = {
        {"{}", "missing field `slug` at line 1 column 2", 0},
        {"{\n  \"slug\": \"a\"\n}", "missing field `name` at line 3 column 1", 0},
        {R"({"slug":"a","slug":"b"})", "duplicate field `slug` at line 1 column 18", 0},
        {R"({"slug":"a","name":"n","kind":"app","x":1,"x":[{}]})", "(read fine)", 0},
        {R"({"slug":"a","name":"n","kind":"app","x":[1,,2]})", "expected value at line 1 column 44",
         0},
        {R"({"slug":"a","name":"n","kind":"app","SLUG":1})", "(read fine)", 0},
        {R"({"slug":"a","name":"n","kind":"app","free":null})",
         "invalid type: null, expected a boolean at line 1 column 47", 0},
        {R"({"slug":"a","name":"n","kind":"app","targets":null})",
         "invalid type: null, expected a sequence at line 1 column 50", 0},
        {R"({"slug":"a","name":"n","kind":"app","rank":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 62", 0},
        {R"({"slug":"a","name":"n","kind":"app","rank":-9223372036854775808})", "(read fine)", 0},
        {R"({"slug":"a","name":"n","kind":"app","path":5})",
         "invalid type: integer `5`, expected path string at line 1 column 44", 0},
        {R"({"slug":5})", "invalid type: integer `5`, expected a string at line 1 column 9", 0},
        {R"({"slug":"a",})", "trailing comma at line 1 column 13", 0},
        {R"({"slug":"a" "name":"b"})", "expected `,` or `}` at line 1 column 13", 0},
        {R"({"slug" "a"})", "expected `:` at line 1 column 9", 0},
        {R"({slug:1})", "key must be a string at line 1 column 2", 0},
        {R"({"slug":"a")", "EOF while parsing an object at line 1 column 11", 0},
        {R"({"slug":)", "EOF while parsing a value at line 1 column 8", 0},
        {"5", "invalid type: integer `5`, expected struct Prefs at line 1 column 1", 4},
        {"\"x\"", "invalid type: string \"x\", expected struct Prefs at line 1 column 3", 4},
        {"null", "invalid type: null, expected struct Prefs at line 1 column 4", 4},
        {R"(["a",1])",
         "invalid length 2, expected struct ChunkRef with 3 elements at line 1 column 7", 1},
        {R"([])", "invalid length 0, expected struct Failure with 1 element at line 1 column 2", 2},
        {R"(["a",1,2,3])", "trailing characters at line 1 column 10", 1},
        {R"(["a",1,2,])", "trailing comma at line 1 column 10", 1},
        {R"(["x",[]])",
         "invalid length 2, expected struct Sample with 4 elements at line 1 column 8", 3},
        {R"({"id":"a","offset":1,"size":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 38", 1},
        {R"({"id":"a","offset":1,"size":1.0})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 31", 1},
        {R"({"id":"a","offset":1,"size":-0})",
         "invalid type: floating point `-0.0`, expected u32 at line 1 column 30", 1},
        {R"({"id":"a","offset":-1,"size":0})",
         "invalid value: integer `-1`, expected u64 at line 1 column 21", 1},
        {R"({"id":"a","offset":"1","size":0})",
         "invalid type: string \"1\", expected u64 at line 1 column 22", 1},
        {R"({"id":"a","offset":1e400,"size":0})", "number out of range at line 1 column 24", 1},
        {R"({"id":"a","offset":01,"size":0})", "invalid number at line 1 column 21", 1},
    };
    for (const auto& c : cases) {
        // Labels each failure with the input text, since the loop runs many cases.
        SCOPED_TRACE(c.text);
        std::string got;
        // read_error is a template, so each record type needs its own call.
        switch (c.which) {
            case 0:
                got = read_error<Product>(c.text);
                break;
            case 1:
                got = read_error<ChunkRef>(c.text);
                break;
            case 2:
                got = read_error<Failure>(c.text);
                break;
            case 3:
                got = read_error<Sample>(c.text);
                break;
            default:
                got = read_error<Prefs>(c.text);
        }
        EXPECT_EQ(got, c.message);
    }
}

TEST(JsonRecord, ExtraKeyValuesAreSkippedAtAnyDepth) {
    // Five hundred levels exceed the nesting limit, yet the read succeeds: the value of an extra
    // key is skipped, not read into levels.
    std::string deep = R"({"slug":"a","name":"n","kind":"app","x":)" + std::string(500, '[') +
                       std::string(500, ']') + "}";
    EXPECT_TRUE(from_json<Product>(deep));
    std::string deeper = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // `{"x":` fills columns 1 to 5 and the brackets fill columns 6 to 200005. The missing field is
    // then reported at the closing brace, column 200006.
    EXPECT_EQ(read_error<Product>(deeper), "missing field `slug` at line 1 column 200006");
}

TEST(JsonRecord, NestingLimitCountsReadLevels) {
    // 127 nested lists read; the 128th level fails at its opening bracket.
    using Nested = std::vector<std::vector<std::vector<std::uint32_t>>>;
    EXPECT_TRUE(from_json<Nested>("[[[1]]]"));
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(from_json<Value>(ok));
    std::string too_deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(from_json<Value>(too_deep).error().message,
              "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRecord, MapsKeepTheLaterValue) {
    auto i = from_json<Install>(R"({"kind":"app","sizes":{"b":1,"a":2,"b":3}})");
    ASSERT_TRUE(i) << i.error().message;
    // The second "b" replaces the first, where a repeated record field would fail. std::map orders
    // the keys, so the expected map is the same whatever order they arrive in.
    EXPECT_EQ(i->sizes, (std::map<std::string, std::uint32_t>{{"a", 2}, {"b", 3}}));
}

}  // namespace
}  // namespace lt::json::testing
