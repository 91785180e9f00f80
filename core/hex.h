#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lt {

// Hexadecimal text: digests, identifiers, escapes and percent-encoding all go through here.

enum class HexCase { lower, upper };

/// The digit for the low four bits of `nibble`.
constexpr char hex_digit(unsigned nibble, HexCase letters = HexCase::lower) {
    constexpr std::string_view lower = "0123456789abcdef";
    constexpr std::string_view upper = "0123456789ABCDEF";
    return (letters == HexCase::lower ? lower : upper)[nibble & 0xF];
}

/// The value of one digit of either case, or -1 for any other character.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/// A digit of the lower-case form: 0-9 or a-f.
constexpr bool is_lower_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

/// Appends the two digits of `byte`.
inline void append_hex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::lower) {
    out.push_back(hex_digit(byte >> 4, letters));
    out.push_back(hex_digit(byte, letters));
}

/// Lower-case hexadecimal text of `bytes`.
std::string to_hex(std::span<const std::uint8_t> bytes);
/// Parses exactly 2*N lower- or upper-case hex digits; false on any other text.
bool from_hex(std::string_view text, std::span<std::uint8_t> out);
/// Whether every character of `text` is a hex digit of either case (true for "").
bool all_hex(std::string_view text);
/// True for exactly 64 lower-case hex digits: the form of chunk ids and file hashes.
bool is_digest_text(std::string_view text);

}  // namespace lt
