/*
 * Converts between bytes and hexadecimal text and tests text for hex form.
 */
#include "core/hex.h"

#include <algorithm>

namespace lt {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) append_hex(out, b);
    return out;
}

// The text must hold exactly two digits per output byte. On a bad digit it returns false, with the
// earlier bytes already written to out.
bool from_hex(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != out.size() * 2)
        return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool all_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

// Unlike all_hex, which is true for empty text, this needs exactly 64 lowercase digits: the text
// of a 32-byte digest.
bool is_digest_text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_lower_hex_digit);
}

}  // namespace lt
