#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/ascii.h"

namespace lt {

// Small Unicode helpers for texts that may not be valid UTF-8 (command-line arguments, paths,
// file names from a manifest).

/// Decodes one character at `i`; returns its length, or 0 for an invalid sequence.
std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& out);
void append_utf8(std::string& out, char32_t c);

/// The code points of `text`, or none when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

/// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);
/// Whether any decoded character is a control character (invalid UTF-8 counts as one).
bool has_control(std::string_view text);

/// Full Unicode lower-casing; bytes that are not valid UTF-8 pass through unchanged.
std::string to_lower(std::string_view text);

/// `text` without Unicode white space at either end.
std::string_view trim_white(std::string_view text);

// Two ways to show text that may not be UTF-8; they differ only on invalid input.
/// `text` with one U+FFFD for each byte that is not part of a valid sequence.
std::string lossy_utf8_per_byte(std::string_view text);
/// `text` with one U+FFFD for each maximal invalid subpart (a truncated sequence counts once),
/// as browsers decode.
std::string lossy_utf8_per_subpart(std::string_view text);

/// The first `count` characters of `text` (all of it when shorter), cut further at a character
/// boundary so the result holds at most `max_bytes` bytes.
std::string_view first_chars(std::string_view text, std::size_t count,
                             std::size_t max_bytes = static_cast<std::size_t>(-1));

// ASCII case: URL schemes, host names, Windows file names. Other bytes are left as they are.
std::string ascii_lowered(std::string_view text);
/// Whether `a` and `b` are equal with ASCII letters compared without case.
bool equals_ascii_nocase(std::string_view a, std::string_view b);
/// True when `text` starts with `prefix`, ASCII letters compared without case.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

/// Whether `text` is one or more ASCII digits.
bool is_ascii_digits(std::string_view text);
/// Whether `text` is a URL scheme: an ASCII letter, then letters, digits, '+', '-' or '.'.
bool is_url_scheme(std::string_view text);

}  // namespace lt
