/*
 * Implements Reader, a cursor over one JSON text that codecs drive piece by piece, together with
 * the message builders every codec uses. Errors are recorded once: the first failure wins, later
 * ones return false with no effect, and a byte index becomes a line and column only when error()
 * is asked for. Strings come back as views into the text or into a scratch buffer that
 * floating-point parsing also uses; numbers come back as u64, i64 or f64 by their spelling.
 * skip_value passes over any value with a bit stack instead of recursion and has no depth limit,
 * while enter() draws on a depth budget; the slow helpers for elements, keys, colons and closing
 * brackets give each malformed case its own message.
 */
#include "core/json/reader.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/hex.h"
#include "core/json/shortest_digits.h"
#include "core/json/string_scan.h"
#include "core/text.h"

namespace lt::json {

using scan::find_string_special;

namespace {

// Fixed message texts; tests compare whole messages, so any change here is visible to callers.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_unicode = "invalid unicode code point";
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view unexpected_end_of_hex = "unexpected end of hex escape";
constexpr std::string_view recursion_limit = "recursion limit exceeded";

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// strtod that ignores the process locale (the GUI sets one with a decimal comma).
double parse_double_c(const char* text) {
    // Created once on first use and kept for the process; strtod_l with the "C" locale always
    // reads '.' as the decimal point.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(text, nullptr, c_locale);
}

}  // namespace

// Digits "25" with point 1 give "2.5", digits "1" with point 3 give "100.0", digits "5" with point
// -2 give "0.005".
std::string display_double(double d) {
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d < 0 ? "-inf" : "inf";
    // Laid out without an exponent.
    const ShortestDigits shortest = shortest_digits(d);
    const std::string& digits = shortest.digits;
    std::string out = shortest.negative ? "-" : "";
    if (shortest.point > 0) {
        auto int_len = static_cast<std::size_t>(shortest.point);
        // Whole numbers get ".0", so they still read as floating point.
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-shortest.point), '0');
        out += digits;
    }
    return out;
}

// Gives "integer `5`", "integer `-1`" or "floating point `1.5`" for use in invalid-type and
// invalid-value messages.
std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::u64:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::i64:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::f64:
            break;
    }
    return "floating point `" + display_double(n.f) + "`";
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10)
                        out += hex_digit(c >> 4);
                    out += hex_digit(c);
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    std::string out = "invalid value: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    std::string out = "invalid length " + std::to_string(n) + ", expected ";
    out += expected;
    return out;
}

// --- errors --------------------------------------------------------------------------------

Reader::Position Reader::position_of(std::size_t index) const {
    // Line is one plus the line feeds before the index; column is the byte count from the line's
    // start to the index, so an index one past a byte gives that byte's 1-based column. Only '\n'
    // ends a line; a '\r' counts as a column.
    std::string_view before = text_.substr(0, index);
    auto last_lf = before.rfind('\n');
    std::size_t start_of_line = last_lf == std::string_view::npos ? 0 : last_lf + 1;
    auto lines = static_cast<std::size_t>(std::count(
        before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start_of_line), '\n'));
    return {1 + lines, index - start_of_line};
}

// Only the first error is kept, so an outer caller failing after an inner failure cannot overwrite
// the inner message; returning false lets callers write return fail_here(...).
bool Reader::set_error(std::string_view message, std::size_t index, bool positioned) {
    if (failed_)
        return false;
    failed_ = true;
    message_.assign(message);
    error_index_ = index;
    positioned_ = positioned;
    return false;
}

bool Reader::fail_here(std::string_view message) {
    return set_error(message, pos_, true);
}

bool Reader::fail_peek(std::string_view message) {
    // Index pos_+1 is the 1-based column of the byte under the cursor, capped at the text's end:
    // in "[1] x" the cursor is on the x at index 4, giving column 5.
    return set_error(message, std::min(text_.size(), pos_ + 1), true);
}

bool Reader::fail(std::string message) {
    if (failed_)
        return false;
    // set_error runs first so the first-error rule and failed_ apply; the empty message it stores
    // is replaced at once.
    set_error({}, 0, false);
    message_ = std::move(message);
    return false;
}

void Reader::fix_position() {
    // Only an unpositioned error takes the current position; readers call this right after
    // consuming the bad value, so the column is that of the value's last byte.
    if (failed_ && !positioned_) {
        positioned_ = true;
        error_index_ = pos_;
    }
}

Error Reader::error() const {
    if (!positioned_)
        return Error{std::string(error_code), message_};
    auto p = position_of(error_index_);
    return Error{std::string(error_code), message_ + " at line " + std::to_string(p.line) +
                                              " column " + std::to_string(p.column)};
}

// --- bytes ---------------------------------------------------------------------------------

int Reader::skip_ws_slow() {
    // Returns the next non-white byte as 0..255 without consuming it, or -1 at the end; only
    // space, tab, LF and CR count as white space.
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
            return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

// Called after the literal's first letter is eaten; the cursor moves past each compared byte, so a
// mismatch is reported at the wrong byte's column.
bool Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size())
            return fail_here(eof_value);
        char c = text_[pos_++];
        if (c != expected)
            return fail_here(expected_ident);
    }
    return true;
}

// --- strings -------------------------------------------------------------------------------

bool Reader::decode_hex(std::uint16_t& out) {
    // With fewer than four bytes left the cursor jumps to the end and the error is EOF rather than
    // invalid escape.
    if (pos_ + 4 > text_.size()) {
        pos_ = text_.size();
        return fail_here(eof_string);
    }
    unsigned n = 0;
    for (int k = 0; k < 4; ++k) {
        int v = hex_value(text_[pos_]);
        // Advancing before the check puts an invalid digit's error on that digit's column.
        ++pos_;
        if (v < 0)
            return fail_here(invalid_escape);
        n = (n << 4) | static_cast<unsigned>(v);
    }
    out = static_cast<std::uint16_t>(n);
    return true;
}

// Called after the backslash; appends the decoded bytes to scratch, or fails at the cursor.
bool Reader::parse_escape(std::string& scratch) {
    if (pos_ >= text_.size())
        return fail_here(eof_string);
    char c = text_[pos_++];
    switch (c) {
        case '"':
            scratch.push_back('"');
            return true;
        case '\\':
            scratch.push_back('\\');
            return true;
        case '/':
            scratch.push_back('/');
            return true;
        case 'b':
            scratch.push_back('\b');
            return true;
        case 'f':
            scratch.push_back('\f');
            return true;
        case 'n':
            scratch.push_back('\n');
            return true;
        case 'r':
            scratch.push_back('\r');
            return true;
        case 't':
            scratch.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return fail_here(invalid_escape);
    }
    std::uint16_t n1 = 0;
    if (!decode_hex(n1))
        return false;
    // A trailing surrogate cannot start a pair.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF)
        return fail_here(lone_surrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(scratch, n1);
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char want : {'\\', 'u'}) {
        if (pos_ >= text_.size())
            return fail_here(eof_string);
        bool match = text_[pos_] == want;
        ++pos_;
        if (!match)
            return fail_here(unexpected_end_of_hex);
    }
    std::uint16_t n2 = 0;
    if (!decode_hex(n2))
        return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF)
        return fail_here(lone_surrogate);
    std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000;
    append_utf8(scratch, cp);
    return true;
}

// Called after the opening quote. Without escapes the result is a view into the text and *borrowed
// is set true; at the first escape the text so far moves into scratch_, each decoded escape and
// the runs after it are appended, and the result views scratch_. scratch_ is cleared on entry and
// reused by parse_number, so such a view lasts only until the next string or floating-point parse.
bool Reader::parse_string(std::string_view& out, bool* borrowed) {
    scratch_.clear();
    bool copied = false;
    unsigned high = 0;  // escapes always decode to valid UTF-8; only raw bytes need the check
    std::size_t start = pos_;
    const char* const base = text_.data();
    const char* const end = base + text_.size();
    for (;;) {
        pos_ = static_cast<std::size_t>(find_string_special(base + pos_, end, high) - base);
        if (pos_ == text_.size())
            return fail_here(eof_string);
        char c = text_[pos_];
        if (c == '"') {
            if (!copied) {
                out = text_.substr(start, pos_ - start);
            } else {
                scratch_.append(text_.substr(start, pos_ - start));
                out = scratch_;
            }
            ++pos_;
            if (borrowed)
                *borrowed = !copied;
            // The UTF-8 check runs only when the scan left high nonzero, and after the cursor has
            // passed the closing quote.
            if (high != 0 && !is_valid_utf8(out))
                return fail_here(invalid_unicode);
            return true;
        }
        if (c == '\\') {
            scratch_.append(text_.substr(start, pos_ - start));
            copied = true;
            ++pos_;
            if (!parse_escape(scratch_))
                return false;
            start = pos_;
            continue;
        }
        // A control byte: the cursor steps past it so the error points at its column.
        ++pos_;
        return fail_here(control_character);
    }
}

bool Reader::ignore_string() {
    const char* const base = text_.data();
    const char* const end = base + text_.size();
    unsigned high = 0;  // not checked: a skipped value's text is never looked at
    for (;;) {
        pos_ = static_cast<std::size_t>(find_string_special(base + pos_, end, high) - base);
        if (pos_ == text_.size())
            return fail_here(eof_string);
        char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c != '\\')
            return fail_here(control_character);
        ++pos_;
        if (pos_ >= text_.size())
            return fail_here(eof_string);
        char e = text_[pos_++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u': {
                std::uint16_t ignored = 0;
                if (!decode_hex(ignored))
                    return false;
                break;
            }
            default:
                return fail_here(invalid_escape);
        }
    }
}

// --- numbers -------------------------------------------------------------------------------

// The common case: an integer of at most 18 digits (below 2^63 either sign) that no fraction,
// exponent or further digit follows. False, with nothing read, for anything else.
bool Reader::take_short_integer(bool positive, Number& out) {
    // "5" gives u64 5 and "-2" (with '-' already eaten) gives i64 -2. Eighteen digits stay below
    // 10^18, under 2^63, so neither the sum nor the negation can overflow; a leading '0' is left
    // to the slow path.
    const char* const begin = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    const char* p = begin;
    if (p == end || *p < '1' || *p > '9')
        return false;
    std::uint64_t v = static_cast<std::uint64_t>(*p++ - '0');
    const char* const limit = end - begin > 18 ? begin + 18 : end;
    while (p < limit && is_digit(*p)) v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
    // A 19th digit, a fraction or an exponent sends the whole number to the slow path with the
    // cursor unmoved.
    if (p != end && (is_digit(*p) || *p == '.' || *p == 'e' || *p == 'E'))
        return false;
    pos_ += static_cast<std::size_t>(p - begin);
    if (positive) {
        out.kind = Number::Kind::u64;
        out.u = v;
    } else {
        out.kind = Number::Kind::i64;
        out.i = -static_cast<std::int64_t>(v);
    }
    return true;
}

// The digits before any fraction: their value while it fits 64 bits, else `is_float`.
bool Reader::read_integer_part(std::uint64_t& significand, bool& is_float) {
    // 18446744073709551615 still fits; 18446744073709551616 fails the check at its last digit,
    // sets is_float and is later converted with strtod.
    if (pos_ >= text_.size())
        return fail_here(eof_value);
    char first = text_[pos_++];
    // "0" alone is accepted; "01" fails as an invalid number at the second digit.
    if (first == '0')
        return !is_digit(peek()) || fail_peek(invalid_number);
    if (first < '1' || first > '9')
        return fail_here(invalid_number);
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
        auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
        if (significand > (UINT64_MAX - digit) / 10) {
            // Beyond 64 bits: the rest is read as a floating-point number.
            is_float = true;
            while (is_digit(peek())) ++pos_;
            break;
        }
        significand = significand * 10 + digit;
        ++pos_;
    }
    return true;
}

// '.' and at least one digit.
bool Reader::read_fraction() {
    ++pos_;
    bool any = false;
    while (is_digit(peek())) {
        ++pos_;
        any = true;
    }
    if (any)
        return true;
    // "1." before another byte is an invalid number; at the end of text it is EOF.
    if (peek() >= 0)
        return fail_peek(invalid_number);
    return fail_peek(eof_value);
}

// 'e' or 'E', a sign and digits, of the number that starts at `start`. An exponent beyond 32
// bits decides the number itself (the answer given): infinity is an error, zero is zero.
std::optional<bool> Reader::read_exponent(std::size_t start, bool positive, Number& out) {
    // Returns nullopt when the exponent fits 32 bits, leaving the conversion to the caller;
    // otherwise the result is decided here, and fail_here's false becomes an engaged optional, so
    // errors count as decided too.
    ++pos_;
    bool positive_exp = true;
    if (peek() == '+') {
        ++pos_;
    } else if (peek() == '-') {
        positive_exp = false;
        ++pos_;
    }
    if (pos_ >= text_.size())
        return fail_here(eof_value);
    char d = text_[pos_++];
    if (!is_digit(static_cast<unsigned char>(d)))
        return fail_here(invalid_number);
    std::int64_t exp = d - '0';
    // Whether any significand digit from start up to the 'e' is 1-9; "0.00e5" counts as zero.
    bool zero = true;
    for (std::size_t k = start; k < pos_; ++k) {
        char c = text_[k];
        if (c == 'e' || c == 'E')
            break;
        if (c >= '1' && c <= '9') {
            zero = false;
            break;
        }
    }
    while (is_digit(peek())) {
        ++pos_;
        exp = exp * 10 + (text_[pos_ - 1] - '0');
        // "1e99999999999" fails as number out of range, while "1e-99999999999" and "0e99999999999"
        // read as zero carrying the number's sign.
        if (exp > INT32_MAX) {
            if (!zero && positive_exp)
                return fail_here(number_out_of_range);
            while (is_digit(peek())) ++pos_;
            out.kind = Number::Kind::f64;
            out.f = positive ? 0.0 : -0.0;
            return true;
        }
    }
    return std::nullopt;
}

namespace {

// An integer without fraction or exponent that fits 64 bits, with its sign.
void integer_number(bool positive, std::uint64_t significand, Number& out) {
    // "-0" becomes f64 -0.0; "-9223372036854775808" becomes INT64_MIN, set directly because its
    // magnitude does not fit int64 before negation; "-9223372036854775809" becomes f64.
    if (positive) {
        out.kind = Number::Kind::u64;
        out.u = significand;
    } else if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out.kind = Number::Kind::i64;
        out.i = significand == static_cast<std::uint64_t>(INT64_MAX) + 1
                    ? INT64_MIN
                    : -static_cast<std::int64_t>(significand);
    } else {
        // Minus zero and integers below the signed range are floating point.
        out.kind = Number::Kind::f64;
        out.f = -static_cast<double>(significand);
    }
}

}  // namespace

bool Reader::parse_number(bool positive, Number& out) {
    // Precondition: the cursor is on the first digit, with '-' already eaten when positive is
    // false. After the short-integer path, the integer part, fraction and exponent are read in
    // turn; a plain integer is classified by integer_number, anything else is converted from its
    // text with the C-locale strtod.
    if (take_short_integer(positive, out))
        return true;
    // Where the number starts, minus sign included, for the floating-point conversion.
    const std::size_t start = positive ? pos_ : pos_ - 1;
    std::uint64_t significand = 0;
    bool is_float = false;
    if (!read_integer_part(significand, is_float))
        return false;
    if (peek() == '.') {
        is_float = true;
        if (!read_fraction())
            return false;
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        if (std::optional<bool> decided = read_exponent(start, positive, out))
            return *decided;
    }
    if (!is_float) {
        integer_number(positive, significand, out);
        return true;
    }
    // Copied into scratch_ for a null-terminated buffer, which overwrites any string view
    // previously returned from scratch_.
    std::string& buf = scratch_;
    buf.assign(text_.substr(start, pos_ - start));
    double f = parse_double_c(buf.c_str());
    // 1e400 overflows to infinity and is reported; a result that underflows to zero is accepted.
    if (std::isinf(f))
        return fail_here(number_out_of_range);
    out.kind = Number::Kind::f64;
    out.f = f;
    return true;
}

bool Reader::ignore_integer() {
    // The grammar of parse_number, without a value; its messages differ at the end of the
    // text ("invalid number" where the reader of values says "EOF while parsing a value").
    int c = peek();
    // Starts at the first digit, since skip_start eats a '-' but not a digit; it also takes
    // fractions and exponents, with no range check, so 1e99999999999 passes when skipped.
    if (c >= 0)
        ++pos_;
    if (c == '0') {
        if (is_digit(peek()))
            return fail_peek(invalid_number);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) ++pos_;
    } else {
        return fail_here(invalid_number);
    }
    if (peek() == '.') {
        ++pos_;
        bool any = false;
        while (is_digit(peek())) {
            ++pos_;
            any = true;
        }
        if (!any)
            return fail_peek(invalid_number);
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-')
            ++pos_;
        int d = peek();
        if (d >= 0)
            ++pos_;
        if (!is_digit(d))
            return fail_here(invalid_number);
        while (is_digit(peek())) ++pos_;
    }
    return true;
}

// --- whole values --------------------------------------------------------------------------

// The open containers of skip_value, one bit per level ('{' set). The first levels live in the
// reader; deeper ones spill to the heap, so the skip has no depth limit.
class Reader::FrameStack {
public:
    // Each push overwrites its bit, so pop need not clear it; the spill vector grows by one word
    // per 64 levels past the inline ones.
    void push(bool is_object) {
        if (depth_ < inline_levels * 64) {
            set(inline_[depth_ / 64], depth_ % 64, is_object);
        } else {
            std::size_t k = depth_ - inline_levels * 64;
            if (k / 64 >= spill_.size())
                spill_.push_back(0);
            set(spill_[k / 64], k % 64, is_object);
        }
        ++depth_;
    }
    void pop() { --depth_; }
    bool empty() const { return depth_ == 0; }
    bool top_is_object() const {
        // Requires a nonempty stack.
        std::size_t k = depth_ - 1;
        if (k < inline_levels * 64)
            return (inline_[k / 64] >> (k % 64)) & 1;
        k -= inline_levels * 64;
        return (spill_[k / 64] >> (k % 64)) & 1;
    }

private:
    static constexpr std::size_t inline_levels = 64;  // 4096 levels without touching the heap
    static void set(std::uint64_t& word, std::size_t bit, bool on) {
        if (on)
            word |= std::uint64_t{1} << bit;
        else
            word &= ~(std::uint64_t{1} << bit);
    }
    std::uint64_t inline_[inline_levels] = {};
    std::vector<std::uint64_t> spill_;
    std::size_t depth_ = 0;
};

// A scalar skipped, or a container opened (`opened`), at `c`.
bool Reader::skip_start(int c, FrameStack& frames, bool& opened) {
    // Scalars are read whole; for '[' or '{' the byte is eaten, a level pushed and opened set; any
    // other byte fails as "expected value".
    switch (c) {
        case 'n':
            eat();
            return parse_ident("ull");
        case 't':
            eat();
            return parse_ident("rue");
        case 'f':
            eat();
            return parse_ident("alse");
        case '-':
            eat();
            return ignore_integer();
        case '"':
            eat();
            return ignore_string();
        case '[':
        case '{':
            frames.push(c == '{');
            eat();
            opened = true;
            return true;
        default:
            if (is_digit(c))
                return ignore_integer();
            return fail_peek(expected_value);
    }
}

// Closes every container that ends here, then takes the comma before the next element: all
// when the outermost one closed.
Reader::Closed Reader::close_ended(FrameStack& frames, bool accept_comma) {
    // Right after a container opens, accept_comma is false: a closing byte closes it as empty and
    // any other byte is its first element. Otherwise a comma leads to the next element and each
    // matching closer pops a level; in "[[1]]" both brackets close after the 1 and the result is
    // all.
    for (;;) {
        bool is_object = frames.top_is_object();
        int d = skip_ws();
        if (d == ',' && accept_comma) {
            eat();
            return Closed::some;
        }
        bool closes = (d == ']' && !is_object) || (d == '}' && is_object);
        if (!closes) {
            if (d >= 0 && !accept_comma)
                return Closed::some;  // the first element of the container just opened
            (void)fail_peek(
                d < 0 ? (is_object ? eof_object : eof_list)
                      : (is_object ? expected_object_comma_or_end : expected_list_comma_or_end));
            return Closed::failed;
        }
        eat();
        frames.pop();
        if (frames.empty())
            return Closed::all;
        accept_comma = true;
    }
}

// `want` eaten after white space; else the failure at the end of an object or at another byte.
bool Reader::take_in_object(char want, std::string_view otherwise) {
    int d = skip_ws();
    if (d == want) {
        eat();
        return true;
    }
    return fail_peek(d < 0 ? eof_object : otherwise);
}

// An object's key and its colon.
bool Reader::skip_key() {
    // Errors: a non-string key gives "key must be a string", a missing colon "expected `:`", and
    // the end of text the object-EOF message.
    return take_in_object('"', key_must_be_string) && ignore_string() &&
           take_in_object(':', expected_colon);
}

// Each pass skips one scalar or opens one container, closes whatever ends there, and inside an
// object reads the next key and colon before the next value. A top-level scalar returns at once;
// enter() is never called, so skipping has no depth limit.
bool Reader::skip_value() {
    FrameStack frames;
    for (;;) {
        int c = skip_ws();
        if (c < 0)
            return fail_peek(eof_value);
        bool opened = false;
        if (!skip_start(c, frames, opened))
            return false;
        if (!opened && frames.empty())
            return true;
        switch (close_ended(frames, !opened)) {
            case Closed::failed:
                return false;
            case Closed::all:
                return true;
            case Closed::some:
                break;
        }
        if (frames.top_is_object() && !skip_key())
            return false;
    }
}

bool Reader::invalid_type_here(std::string_view expected) {
    // The wrong value is read whole so the message names it and fix_position points past it; for
    // '[' or '{' nothing is eaten, so "[]" where a record is expected reports column 0. A
    // malformed scalar reports its own syntax error instead.
    int c = peek();
    std::string found;
    switch (c) {
        case 'n':
            eat();
            if (!parse_ident("ull"))
                return false;
            found = "null";
            break;
        case 't':
            eat();
            if (!parse_ident("rue"))
                return false;
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (!parse_ident("alse"))
                return false;
            found = "boolean `false`";
            break;
        case '"': {
            eat();
            std::string_view s;
            if (!parse_string(s))
                return false;
            found = describe_string(s);
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            if (c == '-' || is_digit(c)) {
                if (c == '-')
                    eat();
                Number n;
                if (!parse_number(c != '-', n))
                    return false;
                found = describe_number(n);
                break;
            }
            return fail_peek(expected_value);
    }
    fail(invalid_type(found, expected));
    fix_position();
    return false;
}

bool Reader::end() {
    // Meant for after the top-level value; the first non-white byte fails at its own column.
    if (skip_ws() >= 0)
        return fail_peek(trailing_characters);
    return true;
}

// --- containers ----------------------------------------------------------------------------

bool Reader::enter() {
    // Each nested level takes one unit of the depth budget; reaching zero fails at the opening
    // byte's column.
    if (--remaining_depth_ == 0)
        return fail_peek(recursion_limit);
    return true;
}

// Returns 0 at ']' without eating it, 1 with the cursor on the next element, -1 after an error;
// first is cleared at the first element and a comma is required after it. "[1 2]" fails with
// "expected `,` or `]`" at the 2, "[1,]" with "trailing comma".
int Reader::next_element_slow(bool& first) {
    int c = skip_ws();
    if (c == ']')
        return 0;
    if (c == ',' && !first) {
        eat();
        c = skip_ws();
    } else if (c < 0) {
        fail_peek(eof_list);
        return -1;
    } else if (first) {
        first = false;
    } else {
        fail_peek(expected_list_comma_or_end);
        return -1;
    }
    if (c == ']') {
        fail_peek(trailing_comma);
        return -1;
    }
    if (c < 0) {
        fail_peek(eof_value);
        return -1;
    }
    return 1;
}

// The same protocol for objects; on 1 the key has been parsed, its view following parse_string's
// borrowing rules, and the colon is still ahead.
int Reader::next_key_slow(bool& first, std::string_view& key, bool* borrowed) {
    int c = skip_ws();
    if (c == '}')
        return 0;
    if (c == ',' && !first) {
        eat();
        c = skip_ws();
    } else if (c < 0) {
        fail_peek(eof_object);
        return -1;
    } else if (first) {
        first = false;
    } else {
        fail_peek(expected_object_comma_or_end);
        return -1;
    }
    if (c == '"') {
        eat();
        return parse_string(key, borrowed) ? 1 : -1;
    }
    if (c == '}')
        fail_peek(trailing_comma);
    else if (c < 0)
        fail_peek(eof_value);
    else
        fail_peek(key_must_be_string);
    return -1;
}

bool Reader::object_colon_slow() {
    int c = skip_ws();
    if (c == ':') {
        eat();
        return true;
    }
    return fail_peek(c < 0 ? eof_object : expected_colon);
}

// Closes an array whose expected elements have been read; ok carries the result of reading them,
// and a false ok keeps the earlier message. A ',' then ']' is a trailing comma, a ',' then
// anything else trailing characters.
bool Reader::end_seq(bool ok) {
    int c = skip_ws();
    if (c == ']') {
        eat();
        return ok;
    }
    if (c == ',') {
        eat();
        int d = skip_ws();
        if (!ok)
            return false;
        return fail_peek(d == ']' ? trailing_comma : trailing_characters);
    }
    if (!ok)
        return false;
    return fail_peek(c < 0 ? eof_list : trailing_characters);
}

// The same for objects: a ',' here is always reported as a trailing comma, any other byte as
// trailing characters.
bool Reader::end_map(bool ok) {
    int c = skip_ws();
    if (c == '}') {
        eat();
        return ok;
    }
    if (!ok)
        return false;
    if (c == ',')
        return fail_peek(trailing_comma);
    return fail_peek(c < 0 ? eof_object : trailing_characters);
}

}  // namespace lt::json
