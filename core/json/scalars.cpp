/*
 * Reads and converts the single JSON values (booleans, integers, strings, paths, UUIDs and times),
 * either straight from a Reader's text or from an already-held Value, and writes paths and times
 * back. Each read skips whitespace and checks the first character, failing with an invalid-type
 * message that names what was expected. The detail helpers share the string and number steps, so
 * each codec adds only its own range or parse check. Errors found after a token was read go to the
 * reader through fail followed by fix_position, while conversions of held values report through
 * Held::fail.
 */
#include "core/json/scalars.h"

#include "core/text.h"

namespace lt::json {

namespace detail {

// A negative character from skip_ws means the input ended. The opening quote is eaten here, so
// parse_string starts at the string's first character and fills `out` with its contents.
bool read_string_view(Reader& r, std::string_view& out, std::string_view expecting) {
    int c = r.skip_ws();
    if (c < 0)
        return r.fail_peek("EOF while parsing a value");
    if (c != '"')
        return r.invalid_type_here(expecting);
    r.eat();
    return r.parse_string(out);
}

bool convert_string_view(const Value& v, std::string_view& out, Held& h,
                         std::string_view expecting) {
    if (v.type() != Value::Type::string)
        return h.fail(invalid_type(v.describe(), expecting));
    out = v.as_string();
    return true;
}

// Only a u64-kind number no greater than `max` passes. With max = UINT32_MAX, 4294967295 fits and
// 4294967296 is an invalid value. Any i64-kind number is an invalid value, and a float, even 3.0,
// is an invalid type.
bool number_to_u64(const Number& n, std::uint64_t max, std::uint64_t& out,
                   std::string_view expecting, std::string& error) {
    switch (n.kind) {
        case Number::Kind::u64:
            if (n.u > max) {
                error = invalid_value(describe_number(n), expecting);
                return false;
            }
            out = n.u;
            return true;
        case Number::Kind::i64:
            error = invalid_value(describe_number(n), expecting);
            return false;
        case Number::Kind::f64:
            break;
    }
    error = invalid_type(describe_number(n), expecting);
    return false;
}

// A u64-kind number fits only up to INT64_MAX: 9223372036854775807 converts, but
// 9223372036854775808 is an invalid value. An i64 kind is taken as it is, and a float is an
// invalid type.
bool number_to_i64(const Number& n, std::int64_t& out, std::string& error) {
    switch (n.kind) {
        case Number::Kind::u64:
            if (n.u > static_cast<std::uint64_t>(INT64_MAX)) {
                error = invalid_value(describe_number(n), "i64");
                return false;
            }
            out = static_cast<std::int64_t>(n.u);
            return true;
        case Number::Kind::i64:
            out = n.i;
            return true;
        case Number::Kind::f64:
            break;
    }
    error = invalid_type(describe_number(n), "i64");
    return false;
}

// The minus sign is eaten here, and parse_number learns the sign from its first argument (true for
// non-negative). A leading digit is left for parse_number to read. Any other start, such as '+' or
// '.', is an invalid type.
bool read_number(Reader& r, Number& n, std::string_view expecting) {
    int c = r.skip_ws();
    if (c < 0)
        return r.fail_peek("EOF while parsing a value");
    if (c == '-') {
        r.eat();
        return r.parse_number(false, n);
    }
    if (c >= '0' && c <= '9')
        return r.parse_number(true, n);
    return r.invalid_type_here(expecting);
}

}  // namespace detail

bool Codec<bool>::read(Reader& r, bool& out) {
    int c = r.skip_ws();
    if (c < 0)
        return r.fail_peek("EOF while parsing a value");
    // The first letter fixes the value, and parse_ident must then match the rest of the word, so
    // input such as "tru" fails after `out` was already set.
    if (c == 't' || c == 'f') {
        r.eat();
        out = c == 't';
        return r.parse_ident(out ? "rue" : "alse");
    }
    return r.invalid_type_here("a boolean");
}

bool Codec<bool>::convert(const Value& v, bool& out, Held& h) {
    if (v.type() != Value::Type::boolean)
        return h.fail(invalid_type(v.describe(), "a boolean"));
    out = v.as_bool();
    return true;
}

bool Codec<std::int64_t>::read(Reader& r, std::int64_t& out) {
    Number n;
    if (!detail::read_number(r, n, "i64"))
        return false;
    std::string error;
    // The number parsed but does not fit an i64, so the failure is reported against the value that
    // was just read, not as a syntax error.
    if (!detail::number_to_i64(n, out, error)) {
        r.fail(std::move(error));
        r.fix_position();
        return false;
    }
    return true;
}

bool Codec<std::int64_t>::convert(const Value& v, std::int64_t& out, Held& h) {
    if (v.type() != Value::Type::number)
        return h.fail(invalid_type(v.describe(), "i64"));
    std::string error;
    if (!detail::number_to_i64(v.as_number(), out, error))
        return h.fail(std::move(error));
    return true;
}

bool Codec<std::string>::read(Reader& r, std::string& out) {
    std::string_view s;
    if (!detail::read_string_view(r, s, "a string"))
        return false;
    out.assign(s);
    return true;
}

bool Codec<std::string>::convert(const Value& v, std::string& out, Held& h) {
    std::string_view s;
    if (!detail::convert_string_view(v, s, h, "a string"))
        return false;
    out.assign(s);
    return true;
}

bool Codec<std::filesystem::path>::read(Reader& r, std::filesystem::path& out) {
    std::string_view s;
    if (!detail::read_string_view(r, s, "path string"))
        return false;
    // The path is built from a std::string copy of the view.
    out = std::filesystem::path(std::string(s));
    return true;
}

bool Codec<std::filesystem::path>::convert(const Value& v, std::filesystem::path& out, Held& h) {
    std::string_view s;
    if (!detail::convert_string_view(v, s, h, "path string"))
        return false;
    out = std::filesystem::path(std::string(s));
    return true;
}

// native() gives the path's own byte string. If those bytes are not valid UTF-8, the writer is
// marked failed and a null is written in place of the string.
void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& v) {
    const std::string& s = v.native();
    if (!is_valid_utf8(s)) {
        w.fail("path contains invalid UTF-8 characters");
        w.null();
        return;
    }
    w.string(s);
}

namespace {

// These name the expected kind in the invalid-type messages of the UUID and time codecs.
constexpr std::string_view uuid_expecting = "a formatted UUID string";
constexpr std::string_view time_expecting = "an RFC3339-formatted `OffsetDateTime`";

// A string whose text `parse` turns into a T; its failure is the value's error.
template <auto parse, class T>
bool read_parsed(Reader& r, T& out, std::string_view expecting) {
    std::string_view s;
    if (!detail::read_string_view(r, s, expecting))
        return false;
    // `parse` returns a result that is either a value or an error carrying a message. That message
    // becomes the reader's error, followed by fix_position, as for out-of-range numbers.
    auto parsed = parse(s);
    if (!parsed) {
        r.fail(std::move(parsed.error().message));
        r.fix_position();
        return false;
    }
    out = *parsed;
    return true;
}

// Like read_parsed, but for a held Value, so a parse error goes to Held::fail.
template <auto parse, class T>
bool convert_parsed(const Value& v, T& out, Held& h, std::string_view expecting) {
    std::string_view s;
    if (!detail::convert_string_view(v, s, h, expecting))
        return false;
    auto parsed = parse(s);
    if (!parsed)
        return h.fail(std::move(parsed.error().message));
    out = *parsed;
    return true;
}

}  // namespace

bool Codec<Uuid>::read(Reader& r, Uuid& out) {
    return read_parsed<read_uuid_text>(r, out, uuid_expecting);
}

bool Codec<Uuid>::convert(const Value& v, Uuid& out, Held& h) {
    return convert_parsed<read_uuid_text>(v, out, h, uuid_expecting);
}

bool Codec<Time>::read(Reader& r, Time& out) {
    return read_parsed<read_rfc3339>(r, out, time_expecting);
}

bool Codec<Time>::convert(const Value& v, Time& out, Held& h) {
    return convert_parsed<read_rfc3339>(v, out, h, time_expecting);
}

void Codec<Time>::write(Writer& w, const Time& v) {
    std::string text;
    if (auto ok = write_rfc3339(text, v); !ok) {
        w.fail(std::move(ok.error().message));
        w.null();
        return;
    }
    // The text from write_rfc3339 is put between quotes with raw writes rather than through
    // w.string, so it is written unescaped.
    w.raw("\"");
    w.raw(text);
    w.raw("\"");
}

}  // namespace lt::json
