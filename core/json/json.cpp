/*
 * Builds the shared error texts and implements the codecs for bool, i64, std::string,
 * std::filesystem::path, Uuid and Time, plus the reading of enumeration variants. Each type has
 * two readers: read works on the Reader's text and, on a failure about the value's meaning, calls
 * Reader::fail then fix_position so the message ends with the line and column of the value's last
 * byte; convert works on a held Value and fails through Held::fail with no position. Both paths
 * use the same expected-type phrases, so a value rejected either way is described in the same
 * words. A variant comes as a bare string or as a map with one key whose value is a unit.
 */
#include "core/json/json.h"

#include "core/text.h"

namespace lt::json {

// Key "id", command "open" and message "missing field `size`" give "invalid args `id` for command
// `open`: missing field `size`".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += message;
    return out;
}

namespace detail {

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string elements_in_sequence(std::size_t n) {
    // Singular only for exactly one; zero and larger counts take the plural, as in "3 elements in
    // sequence".
    return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

// With extras held, the value is parsed into a Value that is then dropped, which checks it fully
// and counts its nesting against the depth limit; otherwise skip_value passes over it with no
// depth limit.
bool pass_extra(Reader& r) {
    if (!r.hold_extras())
        return r.skip_value();
    Value ignored;
    return read_held(r, ignored, true);
}

// The view points either into the text or into the reader's scratch buffer, which the next string
// or floating-point parse overwrites, so callers copy it before reading on.
bool read_string_view(Reader& r, std::string_view& out, std::string_view expecting) {
    int c = r.skip_ws();
    if (c < 0)
        return r.fail_peek("EOF while parsing a value");
    // invalid_type_here reads the wrong value so the message can name it, as in "invalid type:
    // integer `5`, expected a formatted UUID string".
    if (c != '"')
        return r.invalid_type_here(expecting);
    r.eat();
    return r.parse_string(out);
}

bool convert_string_view(const Value& v, std::string_view& out, Held& h,
                         std::string_view expecting) {
    // describe supplies the found part of the message, such as "null" in "invalid type: null,
    // expected a string".
    if (v.type() != Value::Type::string)
        return h.fail(invalid_type(v.describe(), expecting));
    out = v.as_string();
    return true;
}

// max lets one routine check both u32 and u64: 4294967296 against a u32 maximum fails as "invalid
// value: integer `4294967296`, expected u32". The reader gives the i64 kind only to negative
// integers, so an i64 is out of range here (an invalid value) and a float is an invalid type.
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

bool number_to_i64(const Number& n, std::int64_t& out, std::string& error) {
    switch (n.kind) {
        case Number::Kind::u64:
            // A u64 above INT64_MAX, such as 9223372036854775808, has no i64 value and fails as an
            // invalid value.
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

bool read_number(Reader& r, Number& n, std::string_view expecting) {
    int c = r.skip_ws();
    if (c < 0)
        return r.fail_peek("EOF while parsing a value");
    // The sign is eaten here because parse_number(false, ...) expects the cursor on the first
    // digit with the '-' just behind it; a positive number starts at its digit.
    if (c == '-') {
        r.eat();
        return r.parse_number(false, n);
    }
    if (c >= '0' && c <= '9')
        return r.parse_number(true, n);
    // Anything else, such as a string or null, is read whole so the message can name it.
    return r.invalid_type_here(expecting);
}

// One spelling gives "`a`", two "`arm64` or `x86_64`", three or more "one of `a`, `b`, `c`", none
// "no variants".
std::string one_of(const std::string_view* spellings, std::size_t n) {
    auto quoted = [](std::string_view s) {
        std::string out;
        out.reserve(s.size() + 2);
        out += '`';
        out += s;
        out += '`';
        return out;
    };
    if (n == 0)
        return "no variants";
    if (n == 1)
        return quoted(spellings[0]);
    if (n == 2)
        return quoted(spellings[0]) + " or " + quoted(spellings[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            out += ", ";
        out += quoted(spellings[i]);
    }
    return out;
}

std::string unknown_variant(std::string_view text, const std::string_view* spellings,
                            std::size_t n) {
    return "unknown variant `" + std::string(text) + "`, expected " + one_of(spellings, n);
}

namespace {

// Exact, case-sensitive comparison; the first equal spelling wins, and -1 means none matched.
int match_spelling(std::string_view text, const std::string_view* spellings, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (spellings[i] == text)
            return static_cast<int>(i);
    return -1;
}

// Matches the variant text just read; on no match without a fallback, fails at the reader's
// position (the closing quote).
bool settle_variant(Reader& r, std::string_view text, const std::string_view* spellings,
                    std::size_t n, bool has_fallback, int& index) {
    // With a fallback an unknown text still succeeds, and index stays -1 for the caller to turn
    // into the fallback value.
    index = match_spelling(text, spellings, n);
    if (index < 0 && !has_fallback) {
        r.fail(unknown_variant(text, spellings, n));
        r.fix_position();
        return false;
    }
    return true;
}

}  // namespace

// Reads "spelling" or {"spelling": null} from the text and sets index to the spelling's position
// in the table. The map form takes one level of the reader's depth budget, given back with leave()
// before the closing brace.
bool read_variant(Reader& r, const std::string_view* spellings, std::size_t n, bool has_fallback,
                  int& index) {
    int c = r.skip_ws();
    if (c < 0)
        return r.fail_peek("EOF while parsing a value");
    if (c == '"') {
        r.eat();
        std::string_view text;
        if (!r.parse_string(text))
            return false;
        return settle_variant(r, text, spellings, n, has_fallback, index);
    }
    // A number, boolean, array or null fails with "expected value" rather than an invalid-type
    // message.
    if (c != '{')
        return r.fail_peek("expected value");
    // Map form: {"spelling": null}, one nesting level.
    if (!r.enter())
        return false;
    r.eat();
    int k = r.skip_ws();
    // An empty map fails as "expected value" at its closing brace; a key that is not a string as
    // "key must be a string".
    if (k != '"') {
        if (k == '}')
            return r.fail_peek("expected value");
        if (k < 0)
            return r.fail_peek("EOF while parsing an object");
        return r.fail_peek("key must be a string");
    }
    r.eat();
    std::string_view text;
    if (!r.parse_string(text) || !settle_variant(r, text, spellings, n, has_fallback, index))
        return false;
    if (!r.object_colon())
        return false;
    int u = r.skip_ws();
    if (u < 0)
        return r.fail_peek("EOF while parsing a value");
    // In text only null is a unit; an empty map here is an invalid type, though the buffered path
    // accepts one.
    if (u == 'n') {
        r.eat();
        if (!r.parse_ident("ull"))
            return false;
    } else {
        return r.invalid_type_here("unit");
    }
    r.leave();
    int e = r.skip_ws();
    if (e == '}') {
        r.eat();
        return true;
    }
    // A second member after the unit fails with "expected value"; the end of text with the
    // object-EOF message.
    return r.fail_here(e < 0 ? "EOF while parsing an object" : "expected value");
}

// The name is matched before the unit is checked, so an unknown name is reported first; an object
// with zero or several members fails as an invalid value.
bool convert_variant(const Value& v, Held& h, const std::string_view* spellings, std::size_t n,
                     bool has_fallback, int& index) {
    std::string_view text;
    const Value* unit = nullptr;
    if (v.type() == Value::Type::string) {
        text = v.as_string();
    } else if (v.type() == Value::Type::object) {
        const auto& members = v.as_object();
        if (members.size() != 1)
            return h.fail(invalid_value("map", "map with a single key"));
        text = members[0].first.view();
        unit = &members[0].second;
    } else {
        return h.fail(invalid_type(v.describe(), "string or map"));
    }
    index = match_spelling(text, spellings, n);
    if (index < 0 && !has_fallback)
        return h.fail(unknown_variant(text, spellings, n));
    if (unit && !unit->is_null()) {
        bool empty_map = unit->type() == Value::Type::object && unit->as_object().empty();
        // An empty map counts as a unit only in buffered mode; in argument mode the unit must be
        // null.
        if (!(empty_map && h.mode() == Held::Mode::buffered))
            return h.fail(invalid_type(unit->describe(), "unit"));
    }
    return true;
}

}  // namespace detail

// The first letter is eaten and parse_ident checks the rest, so "tru" at the end of text fails
// with "EOF while parsing a value" and "trux" with "expected ident".
bool Codec<bool>::read(Reader& r, bool& out) {
    int c = r.skip_ws();
    if (c < 0)
        return r.fail_peek("EOF while parsing a value");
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
    // number_to_i64 leaves its message in error; fix_position then places it after the number's
    // last byte.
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
    // Copied at once, since the view may refer to the reader's scratch buffer.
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

void Codec<std::filesystem::path>::write(Writer& w, const std::filesystem::path& v) {
    const std::string& s = v.native();
    // A path whose native string is not valid UTF-8 is not written: the writer records the failure
    // and gets null in place of the string.
    if (!is_valid_utf8(s)) {
        w.fail("path contains invalid UTF-8 characters");
        w.null();
        return;
    }
    w.string(s);
}

namespace {
// Shared by read and convert of each type, so both paths fail in the same words.
constexpr std::string_view uuid_expecting = "a formatted UUID string";
constexpr std::string_view time_expecting = "an RFC3339-formatted `OffsetDateTime`";
}  // namespace

bool Codec<Uuid>::read(Reader& r, Uuid& out) {
    std::string_view s;
    if (!detail::read_string_view(r, s, uuid_expecting))
        return false;
    auto u = read_uuid_text(s);
    if (!u) {
        r.fail(std::move(u.error().message));
        r.fix_position();
        return false;
    }
    out = *u;
    return true;
}

bool Codec<Uuid>::convert(const Value& v, Uuid& out, Held& h) {
    std::string_view s;
    if (!detail::convert_string_view(v, s, h, uuid_expecting))
        return false;
    auto u = read_uuid_text(s);
    if (!u)
        return h.fail(std::move(u.error().message));
    out = *u;
    return true;
}

bool Codec<Time>::read(Reader& r, Time& out) {
    std::string_view s;
    if (!detail::read_string_view(r, s, time_expecting))
        return false;
    auto t = read_rfc3339(s);
    if (!t) {
        r.fail(std::move(t.error().message));
        r.fix_position();
        return false;
    }
    out = *t;
    return true;
}

bool Codec<Time>::convert(const Value& v, Time& out, Held& h) {
    std::string_view s;
    if (!detail::convert_string_view(v, s, h, time_expecting))
        return false;
    // An impossible date such as 2025-02-30 passes the string check and fails here with the time
    // parser's message.
    auto t = read_rfc3339(s);
    if (!t)
        return h.fail(std::move(t.error().message));
    out = *t;
    return true;
}

void Codec<Time>::write(Writer& w, const Time& v) {
    std::string text;
    // write_rfc3339 fills text or returns an error, such as for a year it cannot format; the
    // failure is recorded and null written instead.
    if (auto ok = write_rfc3339(text, v); !ok) {
        w.fail(std::move(ok.error().message));
        w.null();
        return;
    }
    // Written raw between quotes, so no escaping is applied to the formatted time.
    w.raw("\"");
    w.raw(text);
    w.raw("\"");
}

}  // namespace lt::json
