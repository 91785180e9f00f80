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
    EXPECT_EQ(lossy_utf8("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_TRUE(has_control("a\x7F"));
    EXPECT_FALSE(has_control("a b"));
    EXPECT_EQ(trim_white("\xE2\x80\x83 x y\t"), "x y");
    EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 3, 5), "\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace lt
