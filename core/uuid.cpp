/*
 * Creates version 7 UUIDs, formats them as hyphenated hexadecimal, and reads the four accepted
 * text forms. Reading chooses the form by length alone and decodes the hexadecimal digits. Only if
 * that fails does reason scan the input again to describe the first problem: a bad character with
 * its 1-based position, a wrong length, a wrong group count, or a group of the wrong length.
 */
#include "core/uuid.h"

#include <sys/random.h>

#include "core/check.h"
#include "core/hex.h"
#include "core/text.h"

namespace lt {

namespace {

bool starts_with_urn(std::string_view s) {
    return starts_with_ascii_nocase(s, "urn:uuid:");
}

// Decodes 2 * out.size() hexadecimal digits from `s` starting at `at`, skipping hyphens at the
// given offsets.
bool decode(std::string_view s, bool hyphenated, Uuid& out) {
    // Checked before decoding, because the loop steps over these positions without looking at
    // them.
    if (hyphenated && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-'))
        return false;
    std::size_t k = 0;
    // Digits are read in pairs; with the four hyphens skipped, 32 digits fill exactly 16 bytes, so
    // k reaches 16 for each size read_uuid_text passes.
    for (std::size_t i = 0; i < s.size();) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            ++i;
            continue;
        }
        int hi = hex_value(s[i]);
        int lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.bytes[k++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return k == 16;
}

// Length of the UTF-8 character that starts with `lead`.
std::size_t utf8_length(unsigned char lead) {
    // Used only to step over a whole multi-byte character and to quote it in the error message.
    if (lead < 0x80)
        return 1;
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    return 2;
}

// Why `input` is not a UUID.
std::string reason(std::string_view input) {
    std::string_view body = input;
    std::size_t offset = 0;
    bool simple = true;
    // Braces or the urn prefix are removed, and offset keeps positions counted from the start of
    // the full input: in "{x", the x is reported at 2.
    if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
        body = input.substr(1, input.size() - 2);
        offset = 1;
        simple = false;
    } else if (starts_with_urn(input)) {
        body = input.substr(9);
        offset = 9;
        simple = false;
    }
    std::size_t hyphens = 0;
    std::size_t bounds[4] = {};
    for (std::size_t i = 0; i < body.size();) {
        auto c = static_cast<unsigned char>(body[i]);
        std::size_t len = utf8_length(c);
        // A non-ASCII character, or a byte that is neither a hyphen nor a hexadecimal digit, is
        // the first reason reported.
        if (len > 1 || (c != '-' && hex_value(static_cast<char>(c)) < 0)) {
            return "invalid character: found `" + std::string(body.substr(i, len)) + "` at " +
                   std::to_string(i + offset + 1);
        }
        if (c == '-') {
            if (hyphens < 4)
                bounds[hyphens] = i;
            ++hyphens;
        }
        i += len;
    }
    // Only plain hexadecimal text with no hyphens is reported by its length; 31 digits gives
    // "found 31".
    if (hyphens == 0 && simple)
        return "invalid length: found " + std::to_string(input.size());
    if (hyphens != 4)
        return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
    // Group starts in the 36-character form; each hyphen belongs one position before the next
    // group's start, at 8, 13, 18 and 23.
    constexpr std::size_t starts[5] = {0, 9, 14, 19, 24};
    constexpr std::size_t lengths[5] = {8, 4, 4, 4, 12};
    for (std::size_t g = 0; g < 4; ++g) {
        // A misplaced hyphen names its group and that group's length, measured from the group's
        // start to the hyphen.
        if (bounds[g] != starts[g + 1] - 1) {
            return "invalid group length in group " + std::to_string(g) + ": expected " +
                   std::to_string(lengths[g]) + ", found " + std::to_string(bounds[g] - starts[g]);
        }
    }
    // The last group is the wrong length (counted over the whole input, as the reader it
    // mirrors does).
    return "invalid group length in group 4: expected 12, found " +
           std::to_string(input.size() - starts[4]);
}

}  // namespace

Uuid Uuid::v7(std::chrono::system_clock::time_point now) {
    std::array<std::uint8_t, 10> random{};
    std::size_t got = 0;
    while (got < random.size()) {
        // getrandom may return fewer bytes than asked, so the loop fills the rest; a failed or
        // zero return ends the program through LT_CHECK.
        ssize_t n = getrandom(random.data() + got, random.size() - got, 0);
        LT_CHECK(n > 0, "getrandom failed");
        got += static_cast<std::size_t>(n);
    }
    return v7(now, random);
}

Uuid Uuid::v7(std::chrono::system_clock::time_point now,
              const std::array<std::uint8_t, 10>& random) {
    auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    Uuid u;
    for (int i = 0; i < 6; ++i)
        u.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    for (std::size_t i = 0; i < 10; ++i) u.bytes[6 + i] = random[i];
    // Only the top bits of bytes 6 and 8 are overwritten, so 74 of the 80 random bits remain.
    u.bytes[6] = static_cast<std::uint8_t>(0x70 | (u.bytes[6] & 0x0F));  // version 7
    u.bytes[8] = static_cast<std::uint8_t>(0x80 | (u.bytes[8] & 0x3F));  // RFC 4122 variant
    return u;
}

std::string Uuid::to_string() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        append_hex(out, bytes[i]);
    }
    return out;
}

Result<Uuid> read_uuid_text(std::string_view text) {
    Uuid out;
    bool ok = false;
    // The form is chosen by length, so a 36-character string must have its hyphens exactly in
    // place.
    if (text.size() == 32)
        ok = decode(text, false, out);
    else if (text.size() == 36)
        ok = decode(text, true, out);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        ok = decode(text.substr(1, 36), true, out);
    else if (text.size() == 45 && starts_with_urn(text))
        ok = decode(text.substr(9), true, out);
    if (ok)
        return out;
    return fail("uuid", "UUID parsing failed: " + reason(text));
}

}  // namespace lt
