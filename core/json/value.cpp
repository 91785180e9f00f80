/*
 * Implements Value's lookup, description and writing, and read_held, the recursive reader that
 * builds a Value from a Reader. read_held picks a branch from the first non-space character and
 * recurses through read_array and read_object for nested values. For each string and key it
 * decides whether to borrow the document's text or copy it. Value::parse runs read_held without
 * borrowing and then requires the reader to be at its end, so text such as "[1]x" fails the whole
 * parse.
 */
#include "core/json/value.h"

#include "core/json/walk.h"

namespace lt::json {

// A linear scan in document order, so with a duplicated key the first member wins. On a
// non-object, as_object's std::get throws.
const Value* Value::find(std::string_view key) const {
    for (const auto& [k, v] : as_object())
        if (k.view() == key)
            return &v;
    return nullptr;
}

std::string Value::describe() const {
    switch (type()) {
        case Type::null:
            return "null";
        case Type::boolean:
            return as_bool() ? "boolean `true`" : "boolean `false`";
        case Type::number:
            return describe_number(as_number());
        case Type::string:
            return describe_string(as_string());
        case Type::array:
            return "sequence";
        case Type::object:
            return "map";
    }
    // Reached only if type() yields a value outside the enumeration.
    return {};
}

void Value::write(Writer& w) const {
    switch (type()) {
        case Type::null:
            w.null();
            return;
        case Type::boolean:
            w.boolean(as_bool());
            return;
        // Each number is written by the kind it was read as, so an integer such as 5 is not turned
        // into a float.
        case Type::number: {
            const Number& n = as_number();
            if (n.kind == Number::Kind::u64)
                w.u64(n.u);
            else if (n.kind == Number::Kind::i64)
                w.i64(n.i);
            else
                w.f64(n.f);
            return;
        }
        case Type::string:
            w.string(as_string());
            return;
        case Type::array:
            w.begin_array();
            for (const Value& v : as_array()) {
                w.element();
                v.write(w);
            }
            w.end_array();
            return;
        case Type::object:
            w.begin_object();
            for (const auto& [k, v] : as_object()) {
                w.key(k.view());
                v.write(w);
            }
            w.end_object();
            return;
    }
}

bool read_held(Reader& r, Value& out, bool borrow) {
    int c = r.skip_ws();
    if (c < 0)
        return r.fail_peek("EOF while parsing a value");
    switch (c) {
        case 'n':
            r.eat();
            out = Value();
            return r.parse_ident("ull");
        case 't':
            r.eat();
            out = Value::boolean(true);
            return r.parse_ident("rue");
        case 'f':
            r.eat();
            out = Value::boolean(false);
            return r.parse_ident("alse");
        case '"': {
            r.eat();
            std::string_view s;
            bool borrowed = false;
            if (!r.parse_string(s, &borrowed))
                return false;
            // A string is borrowed only when the caller asked for it and the reader reports the
            // view as borrowed; any other string is copied into its own Text.
            out = Value::text(borrow && borrowed ? Text::borrow(s) : Text::own(s));
            return true;
        }
        case '[': {
            Value::Array items;
            if (!read_array(r, "", [&] {
                    // The element is added first and read in place. If the read fails, `out` is
                    // never assigned, so the partial array is dropped.
                    items.emplace_back();
                    return read_held(r, items.back(), borrow);
                }))
                return false;
            out = Value::array(std::move(items));
            return true;
        }
        case '{': {
            Value::Object members;
            if (!read_object(r, "", [&](std::string_view key, bool borrowed) {
                    // An escaped key lives in the reader's scratch buffer: copy it out before
                    // the value is read.
                    Text k = borrow && borrowed ? Text::borrow(key) : Text::own(key);
                    if (!r.object_colon())
                        return false;
                    // The member is added with a null Value, and the nested read then fills its
                    // second part in place.
                    members.emplace_back(std::move(k), Value());
                    return read_held(r, members.back().second, borrow);
                }))
                return false;
            out = Value::object(std::move(members));
            return true;
        }
        default:
            // The minus sign is eaten here, and c != '-' tells parse_number whether the number is
            // non-negative, as in read_number.
            if (c == '-' || (c >= '0' && c <= '9')) {
                if (c == '-')
                    r.eat();
                Number n;
                if (!r.parse_number(c != '-', n))
                    return false;
                out = Value::number(n);
                return true;
            }
            return r.fail_peek("expected value");
    }
}

Result<Value> Value::parse(std::string_view text) {
    Reader r(text);
    Value v;
    // A failure of the value or leftover text both return the reader's error.
    if (!read_held(r, v, false) || !r.end())
        return fail(r.error());
    return v;
}

}  // namespace lt::json
