#include <gtest/gtest.h>

#include "core/json/test_types.h"

namespace lt::json::testing {
namespace {

std::string string_result(std::string_view text) {
    auto r = from_json<std::string>(text);
    return r ? "ok " + *r : r.error().message;
}

TEST(JsonReader, DocumentMessages) {
    struct Case {
        std::string_view text;
        std::string_view result;
    };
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(string_result(c.text), c.result);
    }
}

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
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
}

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

}  // namespace
}  // namespace lt::json::testing
