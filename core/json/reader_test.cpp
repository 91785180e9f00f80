/*
 * Exercises the JSON reader through from_json: whole documents read as strings, arrays of
 * integers, Product records with an extra key, and arrays of ChunkRef records, comparing every
 * error message in full with its " at line {} column {}" suffix. Most tests are tables of text and
 * expected outcome run in a loop, with SCOPED_TRACE naming the failing case. The later tests aim
 * at the reader's faster paths (block-wise string scanning, compact separators, quick key
 * matching, a reused element buffer) and check that each ends at the same message and position as
 * the general path.
 */
#include <gtest/gtest.h>

#include "core/json/test_types.h"

namespace lt::json::testing {
namespace {

// Folds a result into one comparable string: "ok " followed by the read text on success, the bare
// error message otherwise; "\"a\"" gives "ok a", so a success is never mistaken for a message.
std::string string_result(std::string_view text) {
    auto r = from_json<std::string>(text);
    return r ? "ok " + *r : r.error().message;
}

TEST(JsonReader, DocumentMessages) {
    struct Case {
        std::string_view text;
        std::string_view result;
    };
    // Numbers past 64 bits become f64 and are shown with display_double: 18446744073709551616 is
    // one more than the u64 maximum and prints as 18446744073709552000.0, positioned on its last
    // digit (column 20).
    const Case cases[] = {
        {"\"a\"\n  \n", "ok a"},
        {"\"a\" x", "trailing characters at line 1 column 5"},
        {"\xef\xbb\xbf\"a\"", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"null", "invalid type: null, expected a string at line 1 column 4"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"True", "expected value at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u00g0\"", "invalid escape at line 1 column 6"},
        {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
        {R"("\ud83d\ude00")", "ok \xf0\x9f\x98\x80"},
        {R"("\uDE00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud83d\n")", "unexpected end of hex escape at line 1 column 9"},
        {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc3\xa9\"", "ok \xc3\xa9"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\\/\\\"\"", "ok /\""},
        {"'a'", "expected value at line 1 column 1"},
        {"\r\n\t\"a\"", "ok a"},
        {"\n\n  5", "invalid type: integer `5`, expected a string at line 3 column 3"},
        {"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 3"},
        {"-12e-1", "invalid type: floating point `-1.2`, expected a string at line 1 column 6"},
        {"1e20",
         "invalid type: floating point `100000000000000000000.0`, expected a string at line 1 "
         "column 4"},
        {"18446744073709551616",
         "invalid type: floating point `18446744073709552000.0`, expected a string at line 1 "
         "column 20"},
        {"-9223372036854775809",
         "invalid type: floating point `-9223372036854776000.0`, expected a string at line 1 "
         "column 20"},
        {"0.0001", "invalid type: floating point `0.0001`, expected a string at line 1 column 6"},
        {"[", "invalid type: sequence, expected a string at line 1 column 0"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1ex", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"NaN", "expected value at line 1 column 1"},
        {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
    };
    // SCOPED_TRACE prints the case's text beside any failing expectation in the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(string_result(c.text), c.result);
    }
}

// "[1,2" runs out inside the list, while "[1," runs out where a value must follow the comma, so
// the two report different EOF messages. A container of the wrong type, as "{}", reports column 0
// since nothing of it was consumed yet.
TEST(JsonReader, ListMessages) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = from_json<std::vector<std::uint64_t>>(c.text);
        // ASSERT_FALSE ends the iteration before error() is called on a successful result.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
}

// The value under test goes after a 44-byte record prefix, so its first byte stands at column 45:
// "[" fails at 45 and the "]" of "[1,]" at 48.
TEST(JsonReader, SkipChecksWellFormedness) {
    // Values of extra keys: syntax is checked, UTF-8 and surrogate pairing are not.
    struct Case {
        std::string_view value;
        std::string_view message;  // empty: skipped fine
    };
    const Case cases[] = {
        {R"({"a":[1,{"b":null}],"c":"\uDE00\u00e9"})", ""},
        {"\"\xff\"", ""},
        {"1e400", ""},
        {"[1,,2]", "expected value at line 1 column 48"},
        {"[1,]", "expected value at line 1 column 48"},
        {R"({"a":1,})", "key must be a string at line 1 column 52"},
        {R"({"a" 1})", "expected `:` at line 1 column 50"},
        {"[1}", "expected `,` or `]` at line 1 column 47"},
        {"\"\\q\"", "invalid escape at line 1 column 47"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 46"},
        {"1.", "invalid number at line 1 column 46"},
        {"[tru]", "expected ident at line 1 column 49"},
        {"[", "EOF while parsing a list at line 1 column 45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string doc = R"({"slug":"a","name":"n","kind":"app","extra":)" + std::string(c.value);
        // Failing cases leave the record unclosed, so the text ends right after the value and the
        // error can only come from the value itself.
        bool complete = c.message.empty();
        if (complete)
            doc += "}";
        auto r = from_json<Product>(doc);
        if (complete)
            EXPECT_TRUE(r) << r.error().message;
        else
            EXPECT_EQ(r.error().message, c.message);
    }
}

// Strings are scanned sixteen bytes at a time: what ends the scan must be found, and reported
// at the same place, wherever it falls against the blocks.
TEST(JsonReader, LongStringsAcrossScanBlocks) {
    // The opening quote is column 1, so a15 and a16 put the byte under test at column 17 or 18, on
    // either side of the sixteenth string byte. A bad UTF-8 byte is reported one column past
    // itself (the "\xff" after a16 at 19), while a control character is reported at its own column
    // (17).
    const std::string a15(15, 'a'), a16(16, 'a');
    struct Case {
        std::string text;
        std::string result;
    };
    const Case cases[] = {
        {"\"" + std::string(17, 'a') + "\"", "ok " + std::string(17, 'a')},
        {"\"" + a15 + "\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
        {"\"" + std::string(18, 'a') + "\nb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"" + a16 + "\xff\"", "invalid unicode code point at line 1 column 19"},
        {"\"" + a15 + "\xc3\"", "invalid unicode code point at line 1 column 18"},
        // a two-byte character across the boundary of the first block
        {"\"" + std::string(14, 'a') + "\xc3\xa9" + a16 + "\"",
         "ok " + std::string(14, 'a') + "\xc3\xa9" + a16},
        {"\"" + std::string(40, 'a'), "EOF while parsing a string at line 1 column 41"},
        {"\"" + a16 + "\\x\"", "invalid escape at line 1 column 19"},
        {"\"" + std::string(20, 'a') + "\\n" + a16 + "\"",
         "ok " + std::string(20, 'a') + "\n" + a16},
        {"\"" + a16 + "\\u00e9" + a16 + "\"", "ok " + a16 + "\xc3\xa9" + a16},
    };
    // Same comparison as DocumentMessages, through string_result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(string_result(c.text), c.result);
    }
}

// Short integers, compact separators and keys take shorter paths than the rest; what they
// hand over must end exactly as before.
TEST(JsonReader, CompactTextMessages) {
    // Each text is read twice, as a list of ChunkRef records and as a list of u32, since the two
    // element readers stop at different points of the same text.
    struct Case {
        std::string_view text;
        std::string_view chunks;   // as a list of ChunkRef
        std::string_view numbers;  // as a list of u32
    };
    // "[12x]" fails as ChunkRef on the number's type at its last digit (column 3), but as u32 the
    // number is accepted and the x fails as a separator at 4. "[-0]" is f64 by the reader's
    // classification, so even u32 reports a floating point; 9223372036854775808 is a non-negative
    // u64, so u32 reports an invalid value rather than an invalid type.
    const Case cases[] = {
        {"[01]", "invalid number at line 1 column 3", "invalid number at line 1 column 3"},
        {"[-]", "invalid number at line 1 column 3", "invalid number at line 1 column 3"},
        {"[-0]", "invalid type: floating point `-0.0`, expected struct ChunkRef at line 1 column 3",
         "invalid type: floating point `-0.0`, expected u32 at line 1 column 3"},
        {"[12e]", "invalid number at line 1 column 5", "invalid number at line 1 column 5"},
        {"[12.]", "invalid number at line 1 column 5", "invalid number at line 1 column 5"},
        {"[12x]", "invalid type: integer `12`, expected struct ChunkRef at line 1 column 3",
         "expected `,` or `]` at line 1 column 4"},
        {"[-123456789012345678]",
         "invalid type: integer `-123456789012345678`, expected struct ChunkRef at line 1 column "
         "20",
         "invalid value: integer `-123456789012345678`, expected u32 at line 1 column 20"},
        {"[9223372036854775808]",
         "invalid type: integer `9223372036854775808`, expected struct ChunkRef at line 1 column "
         "20",
         "invalid value: integer `9223372036854775808`, expected u32 at line 1 column 20"},
        {"[1234567890123456789012]",
         "invalid type: floating point `1234567890123456800000.0`, expected struct ChunkRef at "
         "line 1 column 23",
         "invalid type: floating point `1234567890123456800000.0`, expected u32 at line 1 column "
         "23"},
        {"[1,]", "invalid type: integer `1`, expected struct ChunkRef at line 1 column 2",
         "trailing comma at line 1 column 4"},
        {"[1,\n]", "invalid type: integer `1`, expected struct ChunkRef at line 1 column 2",
         "trailing comma at line 2 column 1"},
        {"[1,,2]", "invalid type: integer `1`, expected struct ChunkRef at line 1 column 2",
         "expected value at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2", "expected value at line 1 column 2"},
        {"[1,", "invalid type: integer `1`, expected struct ChunkRef at line 1 column 2",
         "EOF while parsing a value at line 1 column 3"},
        {R"([{"id":"a","offset":1,"size":2,}])", "trailing comma at line 1 column 32",
         "invalid type: map, expected u32 at line 1 column 1"},
        {R"([{,"id":"a"}])", "key must be a string at line 1 column 3",
         "invalid type: map, expected u32 at line 1 column 1"},
        {R"([{"id":"a","offset":1,"size":2,1:2}])", "key must be a string at line 1 column 32",
         "invalid type: map, expected u32 at line 1 column 1"},
        {R"([{"id":"a","offset":1,"size":2,"id":"b"}])", "duplicate field `id` at line 1 column 35",
         "invalid type: map, expected u32 at line 1 column 1"},
        // Keys out of order, or only like the expected one, leave the quick key match.
        {R"([{"offset":1,"id":"a","offset":2}])", "duplicate field `offset` at line 1 column 30",
         "invalid type: map, expected u32 at line 1 column 1"},
        {R"([{"idx":"a","offset":1,"size":2}])", "missing field `id` at line 1 column 32",
         "invalid type: map, expected u32 at line 1 column 1"},
        {R"([{"id":"a","offset":1,"size":2)", "EOF while parsing an object at line 1 column 30",
         "invalid type: map, expected u32 at line 1 column 1"},
        {R"([{"id":"a","offset":1,"size":2,)", "EOF while parsing a value at line 1 column 31",
         "invalid type: map, expected u32 at line 1 column 1"},
    };
    // Both reads must fail; the ASSERTs guard each error() call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto chunks = from_json<std::vector<ChunkRef>>(c.text);
        ASSERT_FALSE(chunks);
        EXPECT_EQ(chunks.error().message, c.chunks);
        auto numbers = from_json<std::vector<std::uint32_t>>(c.text);
        ASSERT_FALSE(numbers);
        EXPECT_EQ(numbers.error().message, c.numbers);
    }

    // The values those paths read, with and without white space around the separators.
    EXPECT_EQ(
        from_json<std::vector<std::int64_t>>("[-123456789012345678, 0 ,7,9223372036854775807]"),
        (std::vector<std::int64_t>{-123456789012345678, 0, 7, 9223372036854775807}));
    // Space before the colon and around the commas makes the compact one-byte checks miss, so the
    // separators go through the slower paths and must yield the same record.
    EXPECT_EQ(from_json<std::vector<ChunkRef>>(R"([{"id" :"a" ,"offset":1, "size":2}])"),
              (std::vector<ChunkRef>{{"a", 1, 2}}));
    EXPECT_EQ(from_json<std::vector<ChunkRef>>(
                  R"([{"\u0069d":"a","offset":1,"size":2},{"size":3,"offset":2,"id":"b"}])"),
              (std::vector<ChunkRef>{{"a", 1, 2}, {"b", 2, 3}}));
}

// Vector elements are read into a reused buffer first: a vector longer than the buffer, a
// vector of the same type inside an element, and a read that failed halfway must all leave
// the next read right.
TEST(JsonReader, VectorsThroughTheReuseBuffer) {
    // Forty elements, more than the reuse buffer is expected to hold; element i has id "c{i}",
    // offset i*10 and size i.
    std::string text = "[";
    std::vector<ChunkRef> expected;
    for (std::uint32_t i = 0; i < 40; ++i) {
        // 10ull makes the offset product unsigned 64-bit before it is stored.
        expected.push_back({"c" + std::to_string(i), i * 10ull, i});
        text += (i ? "," : "") + std::string(R"({"id":"c)") + std::to_string(i) + R"(","offset":)" +
                std::to_string(i * 10) + R"(,"size":)" + std::to_string(i) + "}";
    }
    text += "]";
    EXPECT_EQ(from_json<std::vector<ChunkRef>>(text), expected);

    using Nested = std::vector<std::vector<std::uint64_t>>;
    // The inner list fails at the x (column 50) after seventeen elements, leaving the reuse buffer
    // half filled when the read stops.
    auto failed = from_json<Nested>("[[1,2],[3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,x]]");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "expected value at line 1 column 50");
    // Read right after the failure: the empty inner vector and the short ones must not pick up any
    // of the abandoned elements.
    EXPECT_EQ(from_json<Nested>("[[5],[],[6,7]]"), (Nested{{5}, {}, {6, 7}}));
    // Twenty inner vectors of two, the last widened to eighteen threes, round-tripped through
    // to_json so the text comes from the writer.
    Nested long_inner(20, std::vector<std::uint64_t>{1, 2});
    long_inner[19] = std::vector<std::uint64_t>(18, 3);
    EXPECT_EQ(from_json<Nested>(*to_json(long_inner)), long_inner);

    // An element type whose own reader fails inside the buffer leaves nothing behind.
    EXPECT_FALSE(from_json<std::vector<ChunkRef>>(R"([{"id":"a","offset":1,"size":2},{"id":1}])"));
    // Must yield exactly one record; the record read before the failure in the previous call must
    // not show up here.
    EXPECT_EQ(from_json<std::vector<ChunkRef>>(R"([{"id":"b","offset":3,"size":4}])"),
              (std::vector<ChunkRef>{{"b", 3, 4}}));
}

}  // namespace
}  // namespace lt::json::testing
