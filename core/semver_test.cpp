/*
 * Parses one release and checks its fields, then checks orderings that reach each branch of
 * operator<=>. They cover numeric minor order ("0.2.6" < "0.10.0", where text order differs), a
 * release above a pre-release, the longer list, numeric length, numeric below alphanumeric, and
 * build ignored for equality.
 */
#include "core/semver.h"

#include <gtest/gtest.h>

namespace lt {
namespace {

TEST(SemVer, ParsesAndOrders) {
    auto v = SemVer::parse("0.2.6");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 2u);
    EXPECT_EQ(v->patch, 6u);
    EXPECT_TRUE(v->pre.empty());
    EXPECT_TRUE(v->build.empty());
    EXPECT_LT(*v, *SemVer::parse("0.2.7"));
    EXPECT_LT(*v, *SemVer::parse("0.10.0"));
    EXPECT_GT(*v, *SemVer::parse("0.2.6-beta.2"));
    EXPECT_LT(*SemVer::parse("1.0.0-alpha"), *SemVer::parse("1.0.0-alpha.1"));
    EXPECT_LT(*SemVer::parse("1.0.0-alpha.2"), *SemVer::parse("1.0.0-alpha.10"));
    EXPECT_LT(*SemVer::parse("1.0.0-2"), *SemVer::parse("1.0.0-alpha"));
    EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
    for (const char* bad : {"0.2", "0.2.6.1", "01.2.3", "a.b.c", "1.2.3-", "1.2.3-01", ""})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

}  // namespace
}  // namespace lt
