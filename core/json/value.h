#pragma once

#include <cstdint>
#include <cstring>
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
// or its own copy. A borrowed Text must not outlive the document. Kept small (24 bytes), since a
// buffered manifest holds one per key and string.
class Text {
public:
    Text() = default;
    static Text borrow(std::string_view s) { return Text(s.data(), s.size(), false); }
    static Text own(std::string_view s) {
        if (s.empty())
            return Text();
        char* copy = new char[s.size()];
        std::memcpy(copy, s.data(), s.size());
        return Text(copy, s.size(), true);
    }
    Text(const Text& o) : data_(o.data_), size_(o.size_), owned_(o.owned_) {
        if (owned_) {
            char* copy = new char[size_];
            std::memcpy(copy, o.data_, size_);
            data_ = copy;
        }
    }
    Text(Text&& o) noexcept : data_(o.data_), size_(o.size_), owned_(o.owned_) { o.owned_ = false; }
    Text& operator=(Text o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(owned_, o.owned_);
        return *this;
    }
    ~Text() {
        if (owned_)
            delete[] data_;
    }

    std::string_view view() const { return {data_, size_}; }
    bool operator==(const Text& o) const { return view() == o.view(); }

private:
    Text(const char* data, std::size_t size, bool owned)
        : data_(data), size_(size), owned_(owned) {}
    const char* data_ = "";
    std::size_t size_ = 0;
    bool owned_ = false;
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
    static Value string(std::string_view s) { return Value(Data(Text::own(s))); }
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
