#pragma once

namespace lt {

// ASCII character classes and case, for the names, keys and wire texts whose rules are written
// in ASCII. Unlike <cctype> they ignore the locale and take a plain char; every other byte
// (UTF-8 included) is in no class and keeps its case.

constexpr bool is_ascii_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

constexpr bool is_ascii_lower(char c) {
    return c >= 'a' && c <= 'z';
}

constexpr bool is_ascii_letter(char c) {
    return is_ascii_upper(c) || is_ascii_lower(c);
}

constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

/// A letter or a digit.
constexpr bool is_ascii_alnum(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c);
}

constexpr char ascii_lower(char c) {
    return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) {
    return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace lt
