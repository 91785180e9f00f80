/*
 * Tests the hexadecimal helpers: digit values at the ASCII neighbours of each digit range, to_hex
 * and from_hex round trips, from_hex's exact-length and digit checks, and the rule that digest
 * text is 64 lower-case digits.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

#include <array>

#include "core/hash.h"

namespace lt {
namespace {

TEST(Hex, DigitsAreOnlyTheSixteenOfEitherCase) {
    // The neighbours of each digit range in ASCII are where a hand-written check slips.
    const std::pair<char, int> cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},
        {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {'\0', -1}, {'\xC3', -1},
    };
    for (auto [c, value] : cases) {
        // Traces the character as its number, since cases such as '\0' and '\xC3' don't print
        // legibly.
        SCOPED_TRACE(testing::Message() << "character " << int(static_cast<unsigned char>(c)));
        EXPECT_EQ(hex_value(c), value);
    }
    // hex_digit keeps only the low four bits, so 0xAB yields the digit for 0xB.
    EXPECT_EQ(hex_digit(0xAB), 'b');
    EXPECT_EQ(hex_digit(0xA, HexCase::upper), 'A');
}

TEST(Hex, TextRoundTripsAndRejectsWrongLengthOrDigits) {
    Digest32 d = blake3("x");
    Digest32 back{};
    ASSERT_TRUE(from_hex(to_hex(d), back));
    EXPECT_EQ(back, d);

    const std::array<std::uint8_t, 3> bytes{0x00, 0x7F, 0xFF};
    EXPECT_EQ(to_hex(bytes), "007fff");
    std::string upper;
    for (auto b : bytes) append_hex(upper, b, HexCase::upper);
    EXPECT_EQ(upper, "007FFF");

    struct Case {
        std::string_view text;
        bool ok;
    };
    const Case cases[] = {
        {"aBcD", true}, {"abc", false}, {"abcg", false}, {"abcdef", false}, {"ab d", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Two bytes need exactly four digits: "abc" and "abcdef" fail on length, "abcg" and "ab d"
        // on a non-digit, and mixed-case "aBcD" reads.
        std::uint8_t two[2];
        EXPECT_EQ(from_hex(c.text, two), c.ok);
    }
    EXPECT_TRUE(all_hex("09afAF"));
    EXPECT_TRUE(all_hex(""));
    EXPECT_FALSE(all_hex("09ag"));
}

// Chunk ids and file hashes name files in the cache: only the one spelling of a digest.
TEST(Hex, DigestTextIsSixtyFourLowerCaseDigits) {
    const std::string digest(64, 'a');
    struct Case {
        std::string text;
        bool digest;
    };
    // Upper-case letters fail even at the right length, because digest text has only the
    // lower-case spelling.
    const Case cases[] = {
        {digest, true},
        {std::string(32, '0') + std::string(32, 'f'), true},
        {std::string(63, 'a'), false},
        {digest + "a", false},
        {std::string(64, 'A'), false},
        {std::string(63, 'a') + "g", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_digest_text(c.text), c.digest) << c.text;
}

}  // namespace
}  // namespace lt
