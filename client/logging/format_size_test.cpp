#include "client/logging/format_size.h"

#include <gtest/gtest.h>

namespace lt::logging {
namespace {

TEST(FormatSize, UnitsAndRounding) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1'000, "1 KB"},
        {1'500, "2 KB"},
        {2'500, "2 KB"},       // ties go to the even digit
        {999'999, "1000 KB"},  // the unit is chosen before rounding
        {1'000'000, "1.0 MB"},
        {1'250'000, "1.2 MB"},
        {1'350'000, "1.4 MB"},  // 1.35 is a little above in binary
        {999'999'999, "1000.0 MB"},
        {1'234'567'890, "1.23 GB"},
        {18'446'744'073'709'551'615u, "18446744073.71 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace lt::logging
