#include "core/text.h"

#include <gtest/gtest.h>

namespace lt {
namespace {

TEST(Text, LowerCasing) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"Applications/Tide.EXE", "applications/tide.exe"},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // É folds to é
        {"\xC4\xB0", "i\xCC\x87"},                   // dotted capital I: two characters
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // sigma before a letter
        {"A\xFF"
         "B",
         "a\xFF"
         "b"},  // invalid bytes pass through
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_lower(c.in), c.out);
    }
}

TEST(Text, Utf8Checks) {
    EXPECT_TRUE(is_valid_utf8("plain \xE2\x82\xAC"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // cut short
    // ASCII runs are passed over eight bytes at a time: what follows one must still be checked.
    const std::string run(13, 'a');
    for (const char* tail : {"\xFF", "\xE2\x82", "\xF4\x90\x80\x80", "\xC1\xBF"}) {
        SCOPED_TRACE(tail);
        EXPECT_FALSE(is_valid_utf8(run + tail));
        EXPECT_FALSE(is_valid_utf8(run + tail + run));
    }
    EXPECT_TRUE(is_valid_utf8(run + "\xF0\x9F\x98\x80" + run + "\xC3\xA9"));
    EXPECT_TRUE(has_control("a\x7F"));
    EXPECT_FALSE(has_control("a b"));
    EXPECT_EQ(trim_white("\xE2\x80\x83 x y\t"), "x y");
    EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 3, 5), "\xC3\xA9\xC3\xA9");
}

TEST(Text, AsciiCaseFoldsOnlyAsciiLetters) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"LoomTide", "loomtide", true},  {"a-Z_9", "A-z_9", true},
        {"@[`{", "`{@[", false},          // the neighbours of the letter ranges stay apart
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
        {"auth", "auth/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(equals_ascii_nocase(c.a, c.b), c.equal);
    }
    EXPECT_EQ(ascii_lowered("HTTPS://Host/\xC3\x89"), "https://host/\xC3\x89");
    EXPECT_TRUE(starts_with_ascii_nocase("HTTPS://x", "https://"));
    EXPECT_FALSE(starts_with_ascii_nocase("http", "https"));
}

TEST(Text, UrlSchemesStartWithALetter) {
    const std::pair<std::string_view, bool> cases[] = {
        {"loomtide", true}, {"LoomTide", true}, {"a+b-c.d9", true}, {"9ab", false},
        {"+ab", false},     {"", false},        {"a b", false},     {"\xC3\xA9", false},
    };
    for (auto [text, scheme] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_url_scheme(text), scheme);
    }
    EXPECT_TRUE(is_ascii_digits("0123"));
    EXPECT_FALSE(is_ascii_digits(""));
    EXPECT_FALSE(is_ascii_digits("12a"));
}

TEST(Text, LossyDecodersDifferOnlyInHowManyReplacementsACutSequenceGets) {
    struct Case {
        std::string_view in, per_byte, per_subpart;
    };
#define R "\xEF\xBF\xBD"
    const Case cases[] = {
        {"a\xE2\x82\xAC", "a\xE2\x82\xAC", "a\xE2\x82\xAC"},  // valid text is left alone
        {"a\xFF"
         "b",
         "a" R "b", "a" R "b"},
        {"\xE2\x82", R R, R},  // a three-byte character cut short
        {"\xE2\x82"
         "a",
         R R "a", R "a"},
        {"\xF0\x9F\x98", R R R, R},              // a four-byte one
        {"\xED\xA0\x80", R R R, R R R},          // a surrogate is no prefix of any character
        {"\xC0\xAF", R R, R R},                  // overlong
        {"\xF4\x90\x80\x80", R R R R, R R R R},  // beyond U+10FFFF
        {"\x80\x80", R R, R R},                  // lone continuation bytes
    };
#undef R
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(lossy_utf8_per_byte(c.in), c.per_byte);
        EXPECT_EQ(lossy_utf8_per_subpart(c.in), c.per_subpart);
    }
}

}  // namespace
}  // namespace lt
