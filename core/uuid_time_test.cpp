/*
 * Tests for the UUID text reader and generator and for the RFC 3339 time reader and writer, each
 * driven by a table of inputs with the exact text or error expected. Every accepted UUID spelling
 * must read to one lowercase hyphenated form, and every rejected one must fail with code "uuid"
 * and a message naming the fault found. The time cases read a text, write it back, then read the
 * written form again, so reader and writer must agree on each value. Time failures carry code
 * "time" and name the component that did not parse, or for writing, the one that cannot be
 * formatted.
 */
#include <gtest/gtest.h>

#include "core/time.h"
#include "core/uuid.h"

namespace lt {
namespace {

TEST(Uuid, TextForms) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // Six spellings of one value: hyphenated, upper case, 32 bare hex digits, braced, and with a
    // "urn:uuid:" prefix in either case.
    const std::string_view same[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
    };
    for (auto text : same) {
        SCOPED_TRACE(text);
        auto u = read_uuid_text(text);
        // ASSERT ends the test on a failed read, so the dereference on the next line never meets
        // an error value.
        ASSERT_TRUE(u) << u.error().message;
        EXPECT_EQ(u->to_string(), canonical);
    }
}

TEST(Uuid, Reasons) {
    struct Case {
        std::string_view text;
        std::string_view reason;
    };
    // Positions are 1-based and count any brace or prefix. The final `g` is the 36th character,
    // and the `g` in the braced form is the 37th. The two-byte `é` is shown whole at 45. Groups
    // are numbered from 0, so "CEB" is group 1. A braced form without hyphens counts as one group.
    const Case cases[] = {
        {"", "invalid length: found 0"},
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
        {"67e550X410b1426f9247bb680e5fe0cd", "invalid character: found `X` at 7"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0cg}", "invalid character: found `g` at 37"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9",
         "invalid character: found `\xc3\xa9` at 45"},
        {"F9168C5E-CEB2F4faaFB6BFF329BF39FA1E4", "invalid group count: expected 5, found 2"},
        {"F9168C5E-CEB-24fa-eB6BFF32-BF39FA1E4",
         "invalid group length in group 1: expected 4, found 3"},
        {"01020304-1112-2122-3132-41424344",
         "invalid group length in group 4: expected 12, found 8"},
        {"{00000000000000000000000000000000}", "invalid group count: expected 5, found 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = read_uuid_text(c.text);
        // ASSERT_FALSE stops the test before error() is read from a value that holds no error.
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().code, "uuid");
        EXPECT_EQ(u.error().message, "UUID parsing failed: " + std::string(c.reason));
    }
}

TEST(Uuid, Version7) {
    // 0x0123456789AB milliseconds fills the first 48 bits, so the text opens "01234567-89ab". With
    // every random bit set, only the version nibble 7 and the variant bits (0xff read as 0xbf)
    // differ from f.
    auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(0x0123456789AB));
    std::array<std::uint8_t, 10> random;
    random.fill(0xFF);
    auto u = Uuid::v7(t, random);
    EXPECT_EQ(u.to_string(), "01234567-89ab-7fff-bfff-ffffffffffff");
    EXPECT_EQ(u.version(), 7);
    // Called with no arguments, v7 takes the current time and fresh random bits, so two calls must
    // differ and the text must read back to the same value.
    auto a = Uuid::v7();
    auto b = Uuid::v7();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.version(), 7);
    EXPECT_EQ(*read_uuid_text(a.to_string()), a);
}

TEST(Rfc3339, RoundTrips) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    // Lower-case t and z are read and written in upper case. A tenth fractional digit is dropped,
    // trailing zeros are trimmed (.500 becomes .5), and ±00:00 is written as Z. A space separator
    // is accepted and written as T. A leap second :60 is written as 59.999999999 of that minute.
    // The +01:00 case is the same UTC instant as the first leap-second case.
    const Case cases[] = {
        {"2025-03-01t12:00:00.1234567890z", "2025-03-01T12:00:00.123456789Z"},
        {"2025-03-01T12:00:00+02:00", "2025-03-01T12:00:00+02:00"},
        {"2025-03-01T12:00:00-05:30", "2025-03-01T12:00:00-05:30"},
        {"2025-03-01T12:00:00+00:00", "2025-03-01T12:00:00Z"},
        {"2025-03-01T12:00:00-00:00", "2025-03-01T12:00:00Z"},
        {"2025-03-01T12:00:00.500Z", "2025-03-01T12:00:00.5Z"},
        {"2025-03-01 12:00:00Z", "2025-03-01T12:00:00Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59.999999999+23:59", "9999-12-31T23:59:59.999999999+23:59"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
        {"2017-01-01T00:59:60+01:00", "2017-01-01T00:59:59.999999999+01:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = read_rfc3339(c.text);
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ(*to_rfc3339(*t), c.written);
        // Reading the written form must give the same Time as the first read, so the leap-second
        // value equals its 59.999999999 rewriting.
        EXPECT_EQ(*read_rfc3339(c.written), *t);
    }
    auto t = *read_rfc3339("2025-03-01T12:00:00.1234567890+02:00");
    // The tenth digit 0 is dropped, leaving 123456789 ns. +02:00 gives an offset of 2 × 3600 =
    // 7200 seconds, and unix_seconds holds the UTC instant.
    EXPECT_EQ(t.nanoseconds, 123456789u);
    EXPECT_EQ(t.offset_seconds, 7200);
    EXPECT_EQ(t.unix_seconds, 1740823200);  // 10:00 UTC
    // to_system keeps only the instant, so the offset has to be passed back for the round trip to
    // compare equal.
    EXPECT_EQ(Time::from_system(t.to_system(), t.offset_seconds), t);
}

TEST(Rfc3339, ReadFailures) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // The year needs four digits. Days past a month's end fail, including 29 February 2023, as
    // does day 00. A date alone fails at the separator, and a missing offset fails at 'offset
    // hour'. +24:00 is rejected while +23:59 is read. A leap second on 2025-03-01 is rejected.
    const Case cases[] = {
        {"25-03-01T12:00:00Z", "the 'year' component could not be parsed"},
        {"2025-13-01T12:00:00Z", "the 'month' component could not be parsed"},
        {"2025-02-30T12:00:00Z", "the 'day' component could not be parsed"},
        {"2023-02-29T12:00:00Z", "the 'day' component could not be parsed"},
        {"2025-03-00T12:00:00Z", "the 'day' component could not be parsed"},
        {"2025-03-01", "the 'separator' component could not be parsed"},
        {"2025-03-01T24:00:00Z", "the 'hour' component could not be parsed"},
        {"2025-03-01T12:60:00Z", "the 'minute' component could not be parsed"},
        {"2025-03-01T12:00:61Z", "the 'second' component could not be parsed"},
        {"2025-03-01T23:59:60Z", "the 'second' component could not be parsed"},
        {"2025-03-01T12:00:00.Z", "the 'subsecond' component could not be parsed"},
        {"2025-03-01T12:00:00", "the 'offset hour' component could not be parsed"},
        {"2025-03-01T12:00:00+24:00", "the 'offset hour' component could not be parsed"},
        {"2025-03-01T12:00:00+02:60", "the 'offset minute' component could not be parsed"},
        {"2025-03-01T12:00:00Zx", "unexpected trailing characters; the end of input was expected"},
        {"2025/03/01T12:00:00Z", "a character literal was not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = read_rfc3339(c.text);
        ASSERT_FALSE(t);
        // The whole Error is compared, both its "time" code and its message.
        EXPECT_EQ(t.error(), (Error{"time", std::string(c.message)}));
    }
}

TEST(Rfc3339, WriteFailures) {
    auto message = [](std::string_view name) {
        return "The " + std::string(name) +
               " component cannot be formatted into the requested format.";
    };
    Time late{253402300800, 0, 0};  // 10000-01-01
    EXPECT_EQ(to_rfc3339(late).error().message, message("year"));
    Time early{-62167219201, 0, 0};  // the second before year 0
    EXPECT_EQ(to_rfc3339(early).error().message, message("year"));
    // An offset of a full day names offset_hour. 3601 seconds names offset_second, because its
    // extra second cannot be written as ±hh:mm.
    EXPECT_EQ(to_rfc3339(Time{0, 0, 24 * 3600}).error().message, message("offset_hour"));
    EXPECT_EQ(to_rfc3339(Time{0, 0, 3601}).error().message, message("offset_second"));
    std::string longest;
    // write_rfc3339 appends to the string. 9999-12-31T22:59:59 UTC at −23:59 is
    // 9999-12-30T23:00:59.999999999-23:59, which is 10 + 1 + 8 + 10 + 6 = 35 characters.
    ASSERT_TRUE(write_rfc3339(longest, Time{253402300799 - 3600, 999999999, -3600 * 23 - 59 * 60}));
    EXPECT_EQ(longest.size(), 35u);
}

}  // namespace
}  // namespace lt
