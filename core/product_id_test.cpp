/*
 * Checks is_product_id against a table of ids, each paired with the verdict it must get.
 * SCOPED_TRACE tags any failing expectation with the id that caused it.
 */
#include "core/product_id.h"

#include <gtest/gtest.h>

#include <string>

namespace lt {
namespace {

TEST(ProductId, AcceptsPlainLowerCaseNamesOnly) {
    struct Case {
        std::string id;
        bool ok;
    };
    // The 40- and 41-byte cases pin the length limit at its edge. The NUL case is built with an
    // explicit length of 3 so that the string keeps the byte after it.
    const Case cases[] = {
        {"tidewell", true},
        {"open-app", true},
        {"kelp_2", true},
        {std::string(40, 'a'), true},
        {std::string(41, 'a'), false},
        {"", false},
        {"Tidewell", false},  // would differ from "tidewell" only on some file systems
        {"a/b", false},
        {"..", false},
        {".", false},
        {"a.b", false},
        {"C:x", false},
        {"a\\b", false},
        {"a b", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(is_product_id(c.id), c.ok);
    }
}

}  // namespace
}  // namespace lt
