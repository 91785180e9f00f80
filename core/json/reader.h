#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lt::json {

// Errors of this module are lt::Error records with code "json":
// - reading JSON text: the message is the text followed by " at line {} column {}" (lines count
//   from 1 at each line feed; the column counts the bytes of that line up to and including the
//   byte at which the reader stood);
// - converting a held Value (buffered reading, command arguments) and writing: the bare text.
inline constexpr std::string_view error_code = "json";

// A JSON number as the reader classifies it: non-negative integers are u64, negative ones i64,
// everything else (fraction, exponent, beyond 64 bits, minus zero) f64.
struct Number {
    enum class Kind { u64, i64, f64 };
    Kind kind = Kind::u64;
    union {  // the member named by kind
        std::uint64_t u = 0;
        std::int64_t i;
        double f;
    };
};

// "integer `5`", "floating point `1.5`", the found-value words of invalid-type messages.
std::string describe_number(const Number& n);
// "string \"x\"" with the text escaped as JSON.
std::string describe_string(std::string_view s);
// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t n, std::string_view expected);
// Rust-style display of a double with a decimal point ("1.0", "-0.0", "0.0001").
std::string display_double(double d);

// A pull reader over one complete JSON text in memory. It builds nothing by itself: the typed
// readers (json.h) ask it for tokens and scalars and decide what to do with each value.
//
// Every function returning bool returns false once the read has failed; the first error sticks
// and later calls do not replace it. An error raised with fail() has no position yet: the value
// reader that catches it on the way out gives it the position where the reader stands then
// (fix_position), which is how "missing field" lands on the record's closing brace and
// "invalid value" on the last digit of a number.
//
// Not thread-safe; one reader per document.
class Reader {
public:
    // Arrays and objects read into values may nest this deep; one more level fails.
    static constexpr int max_depth = 127;

    explicit Reader(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t offset() const { return pos_; }

    // --- bytes ---------------------------------------------------------------------------
    /// The next byte, or -1 at the end of the text.
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void eat() { ++pos_; }
    /// Skips white space (space, tab, line feed, carriage return); returns the next byte or -1.
    int skip_ws() {
        // Compact text has none: most calls end at the first look.
        if (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c > ' ')
                return c;
        }
        return skip_ws_slow();
    }

    // --- errors --------------------------------------------------------------------------
    bool failed() const { return failed_; }
    /// Fails at the last byte consumed.
    bool fail_here(std::string_view message);
    /// Fails at the byte about to be looked at.
    bool fail_peek(std::string_view message);
    /// Fails without a position; fix_position() gives it one later.
    bool fail(std::string message);
    /// Gives an error without a position the position of the last byte consumed.
    void fix_position();
    /// The error with its " at line {} column {}" suffix.
    Error error() const;
    /// The bare message of the error.
    const std::string& error_message() const { return message_; }

    // --- scalars -------------------------------------------------------------------------
    /// Reads the rest of a literal whose first byte was eaten ("ull" after 'n').
    bool parse_ident(std::string_view rest);
    /// Reads a string whose opening quote was eaten; resolves escapes and checks UTF-8.
    /// `out` points into the text (no escapes) or into the reader's scratch buffer (valid
    /// until the next string is read). `borrowed` says which.
    bool parse_string(std::string_view& out, bool* borrowed = nullptr);
    /// Reads a number; the minus sign, if any, was eaten (positive = false).
    bool parse_number(bool positive, Number& out);

    // --- whole values --------------------------------------------------------------------
    /// Skips one value without building anything: checks only that it is well-formed JSON.
    /// Iterative, allocation-free, no depth limit.
    bool skip_value();
    /// Called with the next byte not a wanted type: reads the value that is there and fails
    /// with "invalid type: {found}, expected {expected}".
    bool invalid_type_here(std::string_view expected);
    /// After the document: only white space may follow.
    bool end();
    /// With this on, record readers hold the values of extra keys (and drop them) instead of
    /// skipping them, so those values meet the nesting limit and the full string checks, as in
    /// buffered reading. Off by default: skipping allocates nothing.
    void set_hold_extras(bool on) { hold_extras_ = on; }
    bool hold_extras() const { return hold_extras_; }

    // --- containers ----------------------------------------------------------------------
    /// Takes one nesting level for a container about to be entered ('[' or '{' peeked, not
    /// eaten); fails with "recursion limit exceeded" beyond the limit.
    bool enter();
    void leave() { ++remaining_depth_; }
    /// Array elements: returns 1 when an element follows (white space skipped), 0 at the
    /// closing bracket (not eaten), -1 on error. `first` is the caller's state, true at start.
    int next_element(bool& first) {
        // Compact text: the element's first byte, or a comma and then that byte.
        if (pos_ + 1 < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (first) {
                if (c > ' ' && c != ']' && c != ',') {
                    first = false;
                    return 1;
                }
            } else if (c == ',') {
                const auto d = static_cast<unsigned char>(text_[pos_ + 1]);
                if (d > ' ' && d != ']') {
                    ++pos_;
                    return 1;
                }
            }
        }
        return next_element_slow(first);
    }
    /// Object keys: returns 1 with `key` read (escapes resolved), 0 at the closing brace (not
    /// eaten), -1 on error. `borrowed` as for parse_string.
    int next_key(bool& first, std::string_view& key, bool* borrowed = nullptr) {
        // Compact text: the key's quote, or a comma and then that quote.
        if (pos_ + 1 < text_.size()) {
            const char c = text_[pos_];
            if (first ? c == '"' : c == ',' && text_[pos_ + 1] == '"') {
                pos_ += first ? 1 : 2;
                first = false;
                return parse_string(key, borrowed) ? 1 : -1;
            }
        }
        return next_key_slow(first, key, borrowed);
    }
    /// Takes the key `key` when the text holds exactly that key next, in compact form (its
    /// quote, or a comma and then its quote, with no escape in it): what next_key would read
    /// there, without scanning. Otherwise takes nothing and returns false. `key` holds no
    /// quote, backslash or control character.
    bool take_key(bool& first, std::string_view key) {
        const std::size_t at = first ? pos_ : pos_ + 1;
        if (at + key.size() + 2 > text_.size() || (!first && text_[pos_] != ',') ||
            text_[at] != '"' || text_[at + 1 + key.size()] != '"' ||
            text_.compare(at + 1, key.size(), key) != 0)
            return false;
        pos_ = at + key.size() + 2;
        first = false;
        return true;
    }
    /// The colon after a key.
    bool object_colon() {
        if (pos_ < text_.size() && text_[pos_] == ':') {
            ++pos_;
            return true;
        }
        return object_colon_slow();
    }
    /// Closes an array or object after its visitor ran. With `ok` false (the visitor failed)
    /// it still moves past white space and the closing byte, then positions the error.
    bool end_seq(bool ok);
    bool end_map(bool ok);

private:
    struct Position {
        std::size_t line, column;
    };
    Position position_of(std::size_t index) const;
    int skip_ws_slow();
    int next_element_slow(bool& first);
    int next_key_slow(bool& first, std::string_view& key, bool* borrowed);
    bool object_colon_slow();
    bool set_error(std::string_view message, std::size_t index, bool positioned);
    bool parse_escape(std::string& scratch);
    bool ignore_string();
    bool ignore_integer();
    bool decode_hex(std::uint16_t& out);
    // The steps of skip_value.
    class FrameStack;
    enum class Closed : std::uint8_t { failed, all, some };
    bool skip_start(int c, FrameStack& frames, bool& opened);
    Closed close_ended(FrameStack& frames, bool accept_comma);
    bool skip_key();
    bool take_in_object(char want, std::string_view otherwise);
    // The steps of parse_number.
    bool take_short_integer(bool positive, Number& out);
    bool read_integer_part(std::uint64_t& significand, bool& is_float);
    bool read_fraction();
    std::optional<bool> read_exponent(std::size_t start, bool positive, Number& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = max_depth + 1;
    std::string scratch_;
    bool failed_ = false;
    bool hold_extras_ = false;
    bool positioned_ = false;
    std::size_t error_index_ = 0;
    std::string message_;
};

}  // namespace lt::json
