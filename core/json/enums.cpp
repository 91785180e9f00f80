/*
 * Implements enumeration reading shared by all tables: read_variant parses text, as a string or
 * the single-key map form, and convert_variant does the same for a held Value. Both match the
 * spelling by linear search. Without a fallback, an unknown spelling fails with a message listing
 * every spelling through one_of. The map form's value must be null, but a held Value in buffered
 * mode also takes an empty object.
 */
#include "core/json/enums.h"

namespace lt::json::detail {

std::string one_of(const std::string_view* spellings, std::size_t n) {
    auto quoted = [](std::string_view s) {
        std::string out;
        out.reserve(s.size() + 2);
        out += '`';
        out += s;
        out += '`';
        return out;
    };
    // An empty table gives the fixed text "no variants" rather than an empty list.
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

int match_spelling(std::string_view text, const std::string_view* spellings, std::size_t n) {
    // The first equal spelling wins, so text matching two entries always yields the earlier index.
    for (std::size_t i = 0; i < n; ++i)
        if (spellings[i] == text)
            return static_cast<int>(i);
    return -1;
}

// Matches the variant text just read; on no match without a fallback, fails at the reader's
// position (the closing quote).
bool settle_variant(Reader& r, std::string_view text, const std::string_view* spellings,
                    std::size_t n, bool has_fallback, int& index) {
    index = match_spelling(text, spellings, n);
    if (index < 0 && !has_fallback) {
        r.fail(unknown_variant(text, spellings, n));
        r.fix_position();
        return false;
    }
    return true;
}

}  // namespace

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
    if (c != '{')
        return r.fail_peek("expected value");
    // Map form: {"spelling": null}, one nesting level.
    if (!r.enter())
        return false;
    r.eat();
    int k = r.skip_ws();
    if (k != '"') {
        if (k == '}')
            return r.fail_peek("expected value");
        if (k < 0)
            return r.fail_peek("EOF while parsing an object");
        return r.fail_peek("key must be a string");
    }
    r.eat();
    std::string_view text;
    // The spelling is checked before the colon, so an unknown key fails at its closing quote even
    // when the rest of the object is malformed.
    if (!r.parse_string(text) || !settle_variant(r, text, spellings, n, has_fallback, index))
        return false;
    if (!r.object_colon())
        return false;
    int u = r.skip_ws();
    if (u < 0)
        return r.fail_peek("EOF while parsing a value");
    if (u == 'n') {
        r.eat();
        if (!r.parse_ident("ull"))
            return false;
    } else {
        // Any value other than null fails, including {}: the text reader never takes an empty
        // object as unit.
        return r.invalid_type_here("unit");
    }
    r.leave();
    int e = r.skip_ws();
    if (e == '}') {
        r.eat();
        return true;
    }
    // A second member lands here. After the first member anything but '}' fails, so
    // {"beta":null,"stable":null} fails at its comma with "expected value".
    return r.fail_here(e < 0 ? "EOF while parsing an object" : "expected value");
}

bool convert_variant(const Value& v, Held& h, const std::string_view* spellings, std::size_t n,
                     bool has_fallback, int& index) {
    std::string_view text;
    const Value* unit = nullptr;
    if (v.type() == Value::Type::string) {
        text = v.as_string();
    } else if (v.type() == Value::Type::object) {
        const auto& members = v.as_object();
        // Zero keys and several keys fail alike, before any spelling is looked up.
        if (members.size() != 1)
            return h.fail(invalid_value("map", "map with a single key"));
        text = members[0].first.view();
        unit = &members[0].second;
    } else {
        return h.fail(invalid_type(v.describe(), "string or map"));
    }
    index = match_spelling(text, spellings, n);
    // The spelling is matched before the unit is checked, so {"nightly":1} reports the unknown
    // variant rather than the integer.
    if (index < 0 && !has_fallback)
        return h.fail(unknown_variant(text, spellings, n));
    if (unit && !unit->is_null()) {
        bool empty_map = unit->type() == Value::Type::object && unit->as_object().empty();
        if (!(empty_map && h.mode() == Held::Mode::buffered))
            return h.fail(invalid_type(unit->describe(), "unit"));
    }
    return true;
}

}  // namespace lt::json::detail
