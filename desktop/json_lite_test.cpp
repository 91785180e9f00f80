/*
 * Tests for the small JSON helpers. They check that quote output never holds a raw "<", a raw
 * control byte or a line separator, that is_valid accepts only one whole value, and that object
 * members, strings and integers are read back correctly.
 */
#include "desktop/json_lite.h"

#include <gtest/gtest.h>

namespace lt::desktop::json {
namespace {

TEST(JsonLite, QuoteIsSafeInsideAScript) {
    EXPECT_EQ(quote("plain"), "\"plain\"");
    EXPECT_EQ(quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
    EXPECT_EQ(quote("</script>"), "\"\\u003c/script>\"");
    EXPECT_EQ(quote("x\xE2\x80\xA8y\xE2\x80\xA9z"), "\"x\\u2028y\\u2029z\"");
    EXPECT_EQ(quote("ünï"), "\"ünï\"");
    EXPECT_TRUE(is_valid(quote("any \x7F text </script>")));
}

TEST(JsonLite, ValidatesWholeValues) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // Each invalid case fails at a different point: a missing colon, a leading zero, a bare dot, a
    // truncated literal, a raw control byte, a second value, or an unknown escape.
    const Case cases[] = {
        {"null", true},          {" {\"a\": [1, -2.5e3, true, \"x\"]} ", true},
        {"\"\\ud83d\\ude00\"", true}, {"[]", true},  {"{}", true},
        {"", false},             {"{", false},       {"[1,]", false},
        {"{\"a\" 1}", false},    {"01", false},      {"1.", false},
        {"nul", false},          {"\"\x01\"", false}, {"1 2", false},
        {"alert(1)", false},     {"{\"a\":1}, alert(1)", false},
        {"\"\\x\"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid(c.text), c.valid) << c.text;
    // 300 nested arrays go past the scanner's depth limit of 256, although the brackets match.
    EXPECT_FALSE(is_valid(std::string(300, '[') + std::string(300, ']')));  // too deep
}

TEST(JsonLite, ReadsObjectMembersAndScalars) {
    auto m = object_members(R"({"event":"ping","target":{"kind":"Any"},"handler":12,"x":[1,{"y":2}]})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("event"), "\"ping\"");
    EXPECT_EQ(m->at("target"), "{\"kind\":\"Any\"}");
    EXPECT_EQ(m->at("x"), "[1,{\"y\":2}]");
    EXPECT_EQ(integer_value(m->at("handler")), 12);
    EXPECT_FALSE(object_members("[1]"));
    EXPECT_FALSE(object_members("{\"a\":}"));

    EXPECT_EQ(string_value("\"a\\u00e9\\ud83d\\ude00\\n\""), "a\xC3\xA9\xF0\x9F\x98\x80\n");
    // A high surrogate without its low half decodes to U+FFFD rather than failing.
    EXPECT_EQ(string_value("\"\\ud83d\""), "\xEF\xBF\xBD");  // lone surrogate
    EXPECT_FALSE(string_value("12"));
    EXPECT_EQ(integer_value("-7"), -7);
    EXPECT_FALSE(integer_value("1.5"));
    EXPECT_FALSE(integer_value("\"3\""));
}

}  // namespace
}  // namespace lt::desktop::json
