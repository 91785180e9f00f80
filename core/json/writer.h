#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lt::json {

enum class Style {
    compact,  // no white space at all
    pretty,   // two-space indentation, one entry per line, no final line feed
};

// Appends JSON to one growable string. The typed writers (json.h) drive it: begin a container,
// announce each element or key, write the value, end the container. Only a few values cannot
// be written (a path that is not UTF-8, a time outside the writable range); they call fail(),
// the first failure sticks and the caller discards the output.
//
// Not thread-safe; one writer per document.
class Writer {
public:
    /// Takes each piece of a document written to a sink, in order; false when it can take no
    /// more (the writer then fails with `sink_failed_message`).
    using Sink = std::function<bool(std::string_view)>;
    static constexpr std::string_view sink_failed_message = "the text could not be written";

    Writer(std::string& out, Style style) : out_(out), style_(style) {}
    /// Hands the text to `sink` whenever `out` has grown past `piece_bytes`, so that a large
    /// document is never held whole; finish() hands over the rest.
    Writer(std::string& out, Style style, Sink sink,
           std::size_t piece_bytes = std::size_t{64} * 1024)
        : out_(out), style_(style), sink_(std::move(sink)), piece_bytes_(piece_bytes) {}

    /// Hands what `out` still holds to the sink (with none, does nothing).
    void finish() { drain(); }

    void null() { out_ += "null"; }
    void boolean(bool b) { out_ += b ? "true" : "false"; }
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    /// A double in its shortest round-trip form ("1.0", "1e300"); NaN and infinities as null.
    void f64(double v);
    void string(std::string_view s);
    /// Text that is already JSON (a spelling known to need no escaping, a number).
    void raw(std::string_view s) { out_ += s; }

    void begin_array();
    /// Before each element of the current array.
    void element();
    void end_array();
    void begin_object();
    /// Before each entry of the current object: writes the key and the colon.
    void key(std::string_view k);
    void end_object();

    void fail(std::string message);
    bool failed() const { return failed_; }
    const std::string& error_message() const { return message_; }

private:
    void newline_indent();
    void drain();

    std::string& out_;
    Style style_;
    Sink sink_;
    std::size_t piece_bytes_ = 0;
    std::size_t depth_ = 0;
    bool first_ = true;  // no element or key yet in the innermost open container
    bool failed_ = false;
    std::string message_;
};

/// Appends `s` as a JSON string: quotes, backslash, the five short escapes, other control
/// characters as \u00XX, everything else (slash, DEL, non-ASCII) as its bytes.
void append_escaped(std::string& out, std::string_view s);

/// The number of bytes append_escaped appends for `s`, quotes included.
std::size_t escaped_size(std::string_view s);

}  // namespace lt::json
