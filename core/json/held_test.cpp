/*
 * Tests the typed JSON layer end to end through its public entry points: from_json and to_json on
 * records holding Uuid and Time, Value::parse and read_held for the buffered Value tree,
 * from_value in its buffered and argument modes, and read_buffered_record with a callback that
 * reads one field straight from the text. The Record specializations below give Build and Answer
 * their field tables, which decide the keys accepted and the order of written output. Most cases
 * compare whole error messages, so any change to wording or to how the reader counts columns shows
 * up here.
 */
#include <gtest/gtest.h>

#include "core/json/test_types.h"

namespace lt::json::testing {
namespace {

// A record whose chunks field is defaulted, so text without "chunks" reads as an empty vector and
// writes back as "chunks":[].
struct Build {
    Uuid id;
    Time published;
    std::vector<ChunkRef> chunks;
    bool operator==(const Build&) const = default;
};

// An answer read in two stages: `windows` straight from the text, the rest buffered.
struct Answer {
    std::string slug;
    Kind kind = Kind::app;
    std::vector<Arch> archs;
    // windows has no entry in Record<Answer>; only the direct callback in read_answer below fills
    // it.
    std::optional<ChunkRef> windows;
    bool operator==(const Answer&) const = default;
};

}  // namespace
}  // namespace lt::json::testing

template <>
struct lt::json::Record<lt::json::testing::Answer> {
    using T = lt::json::testing::Answer;
    // The name appears in messages such as "invalid type: sequence, expected struct Answer".
    static constexpr std::string_view name = "Answer";
    // slug and kind are required, so "{}" fails with "missing field `slug`"; archs is defaulted to
    // an empty vector.
    static constexpr auto fields = std::tuple{
        required("slug", &T::slug), required("kind", &T::kind), defaulted("archs", &T::archs)};
};

template <>
struct lt::json::Record<lt::json::testing::Build> {
    using T = lt::json::testing::Build;
    static constexpr std::string_view name = "Build";
    // The tuple order is also the write order: id, published, chunks, as the expected output in
    // the first test shows.
    static constexpr auto fields =
        std::tuple{required("id", &T::id), required("published", &T::published),
                   defaulted("chunks", &T::chunks)};
};

namespace lt::json::testing {
namespace {

// Reading accepts a braced uppercase UUID and lowercase 't' and 'z' in the time; writing gives the
// canonical forms: a lowercase UUID without braces, uppercase 'T' and 'Z', and the ten fraction
// digits cut to nine.
TEST(JsonUuidTime, ReadAndWriteInRecords) {
    auto b = from_json<Build>(
        R"({"id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","published":"2025-03-01t12:00:00.1234567890z"})");
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(
        *to_json(*b),
        R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","published":"2025-03-01T12:00:00.123456789Z","chunks":[]})");

    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Columns count bytes up to and including the offending value: in {"id":5} the '5' is the
    // seventh byte, so column 7. Messages from the UUID and time parsers keep their own wording
    // and get the position appended.
    const Case cases[] = {
        {R"({"id":5})",
         "invalid type: integer `5`, expected a formatted UUID string at line 1 column 7"},
        {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0cg"})",
         "UUID parsing failed: invalid character: found `g` at 36 at line 1 column 44"},
        {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","published":true})",
         "invalid type: boolean `true`, expected an RFC3339-formatted `OffsetDateTime` at line 1 "
         "column 61"},
        {R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","published":"2025-02-30T00:00:00Z"})",
         "the 'day' component could not be parsed at line 1 column 79"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = from_json<Build>(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
    // A time whose year the RFC 3339 writer cannot format makes to_json return the writer's error,
    // with code "json", instead of text.
    Build late{{}, Time{253402300800, 0, 0}, {}};
    EXPECT_EQ(to_json(late).error(),
              (Error{"json", "The year component cannot be formatted into the requested format."}));
}

TEST(JsonHeld, ValueKeepsOrderDuplicatesAndNumberKinds) {
    // Surrounding white space is allowed, and the repeated key "b" is kept as a second member
    // rather than replacing the first.
    auto v = Value::parse(R"( {"b":[1,-2,2.5,"x\n"],"a":null,"b":{"t":true}} )");
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(v->as_object().size(), 3u);
    EXPECT_EQ(v->as_object()[0].first.view(), "b");
    const auto& items = v->as_object()[0].second.as_array();
    // Number kinds follow the text: a non-negative integer is u64, a negative one i64, anything
    // with a fraction f64.
    EXPECT_EQ(items[0].as_number().kind, Number::Kind::u64);
    EXPECT_EQ(items[1].as_number().kind, Number::Kind::i64);
    EXPECT_EQ(items[2].as_number().kind, Number::Kind::f64);
    EXPECT_EQ(items[3].as_string(), "x\n");
    // Writing the parsed tree reproduces the compact input byte for byte, member order and
    // duplicate key included.
    EXPECT_EQ(*to_json(*v), R"({"b":[1,-2,2.5,"x\n"],"a":null,"b":{"t":true}})");
    // Column 5 is that of the 'x' after the closing bracket.
    EXPECT_EQ(Value::parse("[1] x").error().message, "trailing characters at line 1 column 5");
}

// A string without escapes comes back as a view into doc itself, while one with an escape is
// decoded into other storage, so doc must outlive v.
TEST(JsonHeld, BufferedValuesBorrowUnescapedText) {
    std::string doc = R"({"plain":"abc","escaped":"a\u0062c"})";
    Reader r(doc);
    Value v;
    ASSERT_TRUE(read_held(r, v, true));
    auto plain = v.find("plain")->as_string();
    auto escaped = v.find("escaped")->as_string();
    EXPECT_EQ(plain, "abc");
    EXPECT_EQ(escaped, "abc");
    // Pointer ranges tell a borrowed view from a decoded copy without looking at the contents.
    EXPECT_TRUE(plain.data() >= doc.data() && plain.data() < doc.data() + doc.size());
    EXPECT_FALSE(escaped.data() >= doc.data() && escaped.data() < doc.data() + doc.size());
}

// Each case converts one parsed Value in both modes; the two columns give the expected outcome per
// mode, and they differ only for the over-long array.
TEST(JsonHeld, RecordConversionMessages) {
    struct Case {
        std::string_view text;
        std::string_view buffered;
        std::string_view argument;
    };
    // Unknown keys are ignored even when repeated ("x" twice) and fields may come in any order;
    // only a repeated known key such as "id" fails.
    const Case cases[] = {
        {R"(["a",1,2])", "ok", "ok"},
        {R"({"size":2,"id":"a","x":[{}],"x":1,"offset":1})", "ok", "ok"},
        {R"(["a",1,2,3])", "invalid length 4, expected 3 elements in sequence",
         "invalid length 4, expected fewer elements in array"},
        {R"(["a",1])", "invalid length 2, expected struct ChunkRef with 3 elements",
         "invalid length 2, expected struct ChunkRef with 3 elements"},
        {R"({"id":"a","id":"b"})", "duplicate field `id`", "duplicate field `id`"},
        {R"({"id":"a","offset":1})", "missing field `size`", "missing field `size`"},
        {R"({"id":"a","offset":1,"size":4294967296})",
         "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"id":"a","offset":-1,"size":1})", "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64"},
        {R"({"id":"a","offset":1.5,"size":1})", "invalid type: floating point `1.5`, expected u64",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"id":null,"offset":1,"size":1})", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {R"("x")", "invalid type: string \"x\", expected struct ChunkRef",
         "invalid type: string \"x\", expected struct ChunkRef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = Value::parse(c.text);
        ASSERT_TRUE(v);
        // Conversion errors from a held Value carry no line or column, unlike errors from the
        // reader.
        auto b = from_value<ChunkRef>(*v, Held::Mode::buffered);
        auto a = from_value<ChunkRef>(*v, Held::Mode::argument);
        EXPECT_EQ(b ? "ok" : b.error().message, c.buffered);
        EXPECT_EQ(a ? "ok" : a.error().message, c.argument);
    }
    // Failure's array form has one element, so the message takes the singular form built by
    // elements_in_sequence.
    auto one = from_value<Failure>(*Value::parse(R"(["a","b"])"), Held::Mode::buffered);
    EXPECT_EQ(one.error().message, "invalid length 2, expected 1 element in sequence");
}

Result<Answer> read_answer(std::string_view text) {
    Reader r(text);
    Answer out;
    bool windows_seen = false;
    // The callback returns -1 for every key other than windows, 1 once the colon and the value of
    // windows are read, and 0 on failure; reader.fail always returns false, so the duplicate
    // branch yields 0.
    auto direct = [&](std::string_view key, Reader& reader, Answer& a) {
        if (key != "windows")
            return -1;
        // windows_seen lives outside the callback, so a second windows key is caught here with the
        // same wording the record table uses.
        if (windows_seen)
            return reader.fail("duplicate field `windows`") ? 1 : 0;
        windows_seen = true;
        return reader.object_colon() && read(reader, a.windows) ? 1 : 0;
    };
    // end() rejects anything but white space after the object, with "trailing characters".
    if (!read_buffered_record(r, out, direct) || !r.end())
        return fail(r.error());
    return out;
}

TEST(JsonHeld, TwoStageReading) {
    Answer want{"a", Kind::plugin, {Arch::x86_64}, ChunkRef{"w", 1, 2}};
    // The three texts put windows first, last and in object form, write kind in map form with an
    // empty-map unit (accepted by convert_variant only in buffered mode), and add unknown keys,
    // repeated and nested; all must give the same Answer.
    for (
        std::string_view text : {
            R"({"windows":["w",1,2],"slug":"a","kind":"plugin","archs":["x86_64"]})",
            R"({"slug":"a","kind":{"plugin":{}},"archs":["x86_64"],"x":[[{}]],"windows":["w",1,2]})",
            R"({"slug":"a","x":1,"kind":"plugin","x":2,"archs":["x86_64"],"windows":{"id":"w","offset":1,"size":2}})",
        }) {
        SCOPED_TRACE(text);
        auto a = read_answer(text);
        ASSERT_TRUE(a) << a.error().message;
        EXPECT_EQ(*a, want);
    }
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // The object plus the brackets of x exceed the nesting limit: the 127th '[' sits at byte index
    // 155, column 156.
    std::string deep =
        R"({"slug":"a","kind":"app","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    // Errors about the whole object, such as a missing field, point at its closing brace: "{}"
    // gives column 2 and the 25-byte "Slug" text column 25.
    const Case cases[] = {
        {"[]", "invalid type: sequence, expected struct Answer at line 1 column 0"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `slug` at line 1 column 2"},
        {R"({"Slug":"a","kind":"app"})", "missing field `slug` at line 1 column 25"},
        {R"({"slug":"a","slug":"b","kind":"app"})", "duplicate field `slug` at line 1 column 36"},
        {R"({"slug":"a","kind":"app","archs":null})",
         "invalid type: null, expected a sequence at line 1 column 38"},
        {R"({"slug":"a","kind":{},"archs":[]})",
         "invalid value: map, expected map with a single key at line 1 column 33"},
        {R"({"slug":"a","kind":"app","archs":["x86"]})",
         "unknown variant `x86`, expected `arm64` or `x86_64` at line 1 column 41"},
        {R"({"slug":1,"kind":"app","windows":null)",
         "EOF while parsing an object at line 1 column 37"},
        {R"({"windows":null,"slug":"a","windows" :null})",
         "duplicate field `windows` at line 1 column 37"},
        {R"({"windows":[1],"slug":"a"})",
         "invalid type: integer `1`, expected a string at line 1 column 13"},
        {deep, "recursion limit exceeded at line 1 column 156"},
        {R"({"slug":"a","kind":"app"} x)", "trailing characters at line 1 column 27"},
    };
    // The text that ends early, with slug set to 1, must report the end of text rather than slug's
    // type, so the buffered fields are not converted before the object has been read through.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = read_answer(c.text);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message, c.message);
    }
}

TEST(JsonHeld, BufferedReadingCountsEveryLevel) {
    // Held values count towards the nesting limit even where a record would skip them.
    std::string deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // Value::parse takes a level for every bracket, so the 127th '[' after the 5-byte prefix, at
    // column 132, fails.
    auto v = Value::parse(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "recursion limit exceeded at line 1 column 132");
}

}  // namespace
}  // namespace lt::json::testing
