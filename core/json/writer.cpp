/*
 * Turns values into JSON text appended to the caller's string. append_escaped and escaped_size
 * walk a string the same way, one writing the escapes and the other counting them, so the two must
 * change together. Writer keeps one depth counter and one first_ flag: begin_* opens a level,
 * element() or key() writes the separator and pretty indentation before each entry, and end_*
 * closes the level. With a sink, element() is also where the text gathered so far is drained, so
 * every piece ends at an entry boundary.
 */
#include "core/json/writer.h"

#include <charconv>
#include <cmath>

#include "core/hex.h"
#include "core/json/shortest_digits.h"
#include "core/json/string_scan.h"

namespace lt::json {

namespace {

// How a character that a JSON string can't hold as it is gets written: its short escape, or
// none for the others, which take \u00XX.
std::string_view short_escape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        default:
            return {};
    }
}

// escaped_size counts this for each byte without a short escape, so it must match what
// append_escaped writes in that case.
constexpr std::size_t unicode_escape_size = 6;  // \u00XX

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    unsigned high = 0;  // non-ASCII bytes are written as they are
    out.push_back('"');
    for (;;) {
        // Each pass copies the run of bytes that need no escape, then handles the one byte that
        // stopped the scan. The loop ends once the scan reaches the end.
        const char* const run_end = scan::find_string_special(p, end, high);
        out.append(p, run_end);
        if (run_end == end)
            break;
        const auto c = static_cast<unsigned char>(*run_end);
        p = run_end + 1;
        if (std::string_view escape = short_escape(c); !escape.empty()) {
            out += escape;
        } else {
            out += "\\u00";
            append_hex(out, c);
        }
    }
    out.push_back('"');
}

std::size_t escaped_size(std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    unsigned high = 0;
    // Starts at 2 for the two quotes. For example, 'a' followed by a line feed gives 2 + 1 + 2 =
    // 5, the length of "a\n" with its quotes.
    std::size_t size = 2;
    for (;;) {
        const char* const run_end = scan::find_string_special(p, end, high);
        size += static_cast<std::size_t>(run_end - p);
        if (run_end == end)
            return size;
        std::string_view escape = short_escape(static_cast<unsigned char>(*run_end));
        size += escape.empty() ? unicode_escape_size : escape.size();
        p = run_end + 1;
    }
}

void Writer::u64(std::uint64_t v) {
    // 24 bytes hold any 64-bit integer: at most 20 digits, or a sign and 19 digits. to_chars
    // therefore never runs out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
    if (!std::isfinite(v)) {
        null();
        return;
    }
    // Shortest digits; plain notation for moderate exponents, else d.ddde±x.
    const ShortestDigits shortest = shortest_digits(v);
    const std::string& digits = shortest.digits;
    if (shortest.negative)
        out_ += '-';
    auto n = static_cast<int>(digits.size());
    const int kk = shortest.point;
    // point says where the decimal point falls within digits. "1" with point 1 gives "1.0", "125"
    // with point 2 gives "12.5", and "1" with point -2 gives "0.001". The exponent form takes over
    // past 16 integer digits, or when more than four zeros would follow "0.": "1" with point -5
    // gives "1e-6".
    if (kk >= n && kk <= 16) {
        out_ += digits;
        out_.append(static_cast<std::size_t>(kk - n), '0');
        out_ += ".0";
    } else if (kk > 0 && kk <= 16) {
        out_.append(digits, 0, static_cast<std::size_t>(kk));
        out_ += '.';
        out_.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out_ += "0.";
        out_.append(static_cast<std::size_t>(-kk), '0');
        out_ += digits;
    } else {
        out_ += digits[0];
        if (n > 1) {
            out_ += '.';
            out_.append(digits, 1);
        }
        out_ += 'e';
        // The exponent is point minus one, because this form puts one digit before the decimal
        // point.
        out_ += std::to_string(kk - 1);
    }
}

void Writer::string(std::string_view s) {
    append_escaped(out_, s);
}

void Writer::newline_indent() {
    out_ += '\n';
    // Two spaces for each open level.
    out_.append(depth_ * 2, ' ');
}

void Writer::begin_array() {
    out_ += '[';
    ++depth_;
    // first_ is reset for the new level and not saved. When a nested container ends, it has
    // already counted as an entry of its parent, so first_ = false is right for the parent too.
    first_ = true;
}

void Writer::drain() {
    if (!sink_ || out_.empty())
        return;
    // After a failure the text is dropped unwritten: the document is discarded anyway.
    if (!failed_ && !sink_(out_))
        fail(std::string(sink_failed_message));
    // Cleared even when the sink failed or was skipped, so text already handed over is never
    // handed twice.
    out_.clear();
}

void Writer::element() {
    // Each element and key begins here: the one place a sink is handed its pieces.
    if (sink_ && out_.size() >= piece_bytes_)
        drain();
    // The comma comes after the drain, so a piece always ends just before a separator, never
    // inside an entry.
    if (!first_)
        out_ += ',';
    if (style_ == Style::pretty)
        newline_indent();
    first_ = false;
}

void Writer::end_array() {
    --depth_;
    // An empty container gets no line break, so pretty output keeps "[]". depth_ is lowered first
    // so that the closing bracket lines up with the line that opened it.
    if (style_ == Style::pretty && !first_)
        newline_indent();
    out_ += ']';
    // Marks the parent as non-empty, so a following sibling gets its comma.
    first_ = false;
}

void Writer::begin_object() {
    out_ += '{';
    ++depth_;
    first_ = true;
}

void Writer::key(std::string_view k) {
    element();
    append_escaped(out_, k);
    out_ += style_ == Style::pretty ? ": " : ":";
}

void Writer::end_object() {
    --depth_;
    if (style_ == Style::pretty && !first_)
        newline_indent();
    out_ += '}';
    first_ = false;
}

void Writer::fail(std::string message) {
    // Only the first failure is kept; later messages are dropped.
    if (failed_)
        return;
    failed_ = true;
    message_ = std::move(message);
}

}  // namespace lt::json
