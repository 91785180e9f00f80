#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/result.h"

namespace lt::json {

// Text held by a Value: either a view into the document it was read from (no escapes there)
// or its own copy. A borrowed Text must not outlive the document.
class Text {
public:
    Text() = default;
    static Text borrow(std::string_view s) {
        Text t;
        t.view_ = s;
        return t;
    }
    static Text own(std::string s) {
        Text t;
        t.owned_ = std::move(s);
        t.is_owned_ = true;
        return t;
    }
    std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }
    bool operator==(const Text& o) const { return view() == o.view(); }

private:
    std::string owned_;
    std::string_view view_;
    bool is_owned_ = false;
};

// A JSON value held in memory: null, boolean, number (classified as the reader does), string,
// array, or object with its members in document order (a key met twice is kept twice).
// Used where a value must be looked at before its type is known: the buffered reading of the
// install answer and the arguments of front-end commands.
class Value {
public:
    using Array = std::vector<Value>;
    using Member = std::pair<Text, Value>;
    using Object = std::vector<Member>;
    enum class Type { null, boolean, number, string, array, object };

    Value() = default;
    static Value boolean(bool b) { return Value(Data(b)); }
    static Value number(Number n) { return Value(Data(n)); }
    static Value string(std::string s) { return Value(Data(Text::own(std::move(s)))); }
    static Value text(Text t) { return Value(Data(std::move(t))); }
    static Value array(Array a = {}) { return Value(Data(std::move(a))); }
    static Value object(Object o = {}) { return Value(Data(std::move(o))); }

    Type type() const { return static_cast<Type>(data_.index()); }
    bool is_null() const { return type() == Type::null; }
    bool as_bool() const { return std::get<bool>(data_); }
    const Number& as_number() const { return std::get<Number>(data_); }
    std::string_view as_string() const { return std::get<Text>(data_).view(); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }
    /// The first member named `key`, or null.
    const Value* find(std::string_view key) const;

    /// "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map": how an
    /// invalid-type message names this value.
    std::string describe() const;

    /// Reads one whole document into a Value that owns its text.
    [[nodiscard]] static Result<Value> parse(std::string_view text);

    /// Writes the value (numbers as read, members in order).
    void write(Writer& w) const;

private:
    using Data = std::variant<std::monostate, bool, Number, Text, Array, Object>;
    explicit Value(Data d) : data_(std::move(d)) {}
    Data data_;
};

/// Reads the next value of `r` into `out`, every level counting towards the nesting limit.
/// With `borrow`, strings without escapes point into the reader's text.
bool read_held(Reader& r, Value& out, bool borrow);

}  // namespace lt::json
