#pragma once

// Typed JSON reading and writing.
//
// Every type that travels as JSON has a Codec<T> with three functions:
//   static bool read(Reader&, T&)                  from JSON text (errors carry line and column)
//   static bool convert(const Value&, T&, Held&)   from a held Value (buffered reading of the
//                                                  install answer, command arguments)
//   static void write(Writer&, const T&)           compact or pretty, by the writer's style
// Codecs exist for bool, u32, u64, i64, std::string, std::filesystem::path ("path string"),
// lt::Uuid, lt::Time, std::vector, std::optional, std::map keyed by text, Value, every
// enumeration with an Enum<E> table and every record with a Record<T> table.
//
// A record is described once, by a field table in declaration order:
//
//   template <> struct lt::json::Record<ChunkRef> {
//       static constexpr std::string_view name = "ChunkRef";
//       static constexpr auto fields = std::tuple{
//           required("id", &ChunkRef::id),
//           defaulted("offset", &ChunkRef::offset),
//           null_when_absent("x", &ChunkRef::x),                         // std::optional
//           omitted_when_absent("y", &ChunkRef::y).with_array_default(), // may end the array
//           required<MyCodec>("z", &ChunkRef::z),                        // a rule of its own
//       };
//   };
//
// and an enumeration by one table used both ways:
//
//   template <> struct lt::json::Enum<Channel> {
//       static constexpr EnumEntry<Channel> entries[] = {
//           {Channel::stable, "stable"}, {Channel::beta, "beta"}, {Channel::internal, "internal"}};
//       // optional: static constexpr Channel fallback = ...;  unknown texts read as this value
//   };
//
// Field kinds (how a missing key behaves): required fails with "missing field `{key}`";
// defaulted takes the member's default (M{}) and may end the array form early; null when absent
// and omitted when absent are std::optional members, absent for null or a missing key, written
// as null or left out. Only defaulted fields and those marked with_array_default() may be
// missing at the end of the array form ("invalid length {i}, expected struct {name} with {n}
// elements" otherwise). A missing optional member is absent whatever its kind.
//
// A field with a rule of its own names its codec: a type with the three functions above (and,
// for an omitted-when-absent field, `static bool is_absent(const M&)` unless M is optional).
// A codec failing on a value it has read calls Reader::fail(text) then fix_position(), so the
// message points at the value's last byte, as the built-in codecs do.
//
// Entry points: from_json<T>(text), to_json(value, Style), write_json(out, value, Style),
// from_value<T>(value, Held::Mode), from_argument<T>(value), read_buffered_record and its fast
// way over valid text, read_record_object_direct (below).
//
// Errors: lt::Error{code "json", message}; see reader.h for the message forms.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/result.h"
#include "core/time.h"
#include "core/uuid.h"

namespace lt::json {

// --- conversion from a held Value ------------------------------------------------------------

// Where a held Value came from. The two differ only where the rules of the reader they mirror
// differ: buffered reading takes an empty object as the unit value of an enumeration's map
// form and says "{n} elements in sequence" for a record array that is too long; command
// arguments take only null there and say "fewer elements in array".
class Held {
public:
    enum class Mode { buffered, argument };
    explicit Held(Mode mode) : mode_(mode) {}
    Mode mode() const { return mode_; }
    bool fail(std::string message) {
        if (!failed_) {
            failed_ = true;
            error_ = std::move(message);
        }
        return false;
    }
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

private:
    Mode mode_;
    bool failed_ = false;
    std::string error_;
};

template <class T>
struct Codec;

template <class T>
struct Record;

template <class E>
struct Enum;

template <class E>
struct EnumEntry {
    E value;
    std::string_view spelling;
};

template <class T>
concept IsRecord = requires {
    Record<T>::name;
    Record<T>::fields;
};

template <class E>
concept IsEnum = std::is_enum_v<E> && requires {
    Enum<E>::entries;
};

// --- entry points ----------------------------------------------------------------------------

/// Reads the next value of `r` as a T.
template <class T>
bool read(Reader& r, T& out) {
    return Codec<T>::read(r, out);
}

/// Reads one whole document as a T; only white space may follow it.
template <class T>
[[nodiscard]] Result<T> from_json(std::string_view text) {
    Reader r(text);
    T value{};
    if (!Codec<T>::read(r, value) || !r.end())
        return fail(r.error());
    return value;
}

/// Converts a held Value to a T. Errors carry no position.
template <class T>
[[nodiscard]] Result<T> from_value(const Value& v, Held::Mode mode) {
    Held h(mode);
    T value{};
    if (!Codec<T>::convert(v, value, h))
        return fail(std::string(error_code), h.error());
    return value;
}

/// Reads a front-end command argument (no position in its errors).
template <class T>
[[nodiscard]] Result<T> from_argument(const Value& v) {
    return from_value<T>(v, Held::Mode::argument);
}

/// "invalid args `{key}` for command `{command}`: {message}", the rejection of a command whose
/// argument does not read.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);

/// Appends `value` to `out`. On failure `out` holds a partial text the caller discards.
template <class T>
[[nodiscard]] Result<void> write_json(std::string& out, const T& value, Style style) {
    Writer w(out, style);
    Codec<T>::write(w, value);
    if (w.failed())
        return fail(std::string(error_code), w.error_message());
    return {};
}

template <class T>
[[nodiscard]] Result<std::string> to_json(const T& value, Style style = Style::compact) {
    std::string out;
    LT_TRY(write_json(out, value, style));
    return out;
}

// --- scalars ---------------------------------------------------------------------------------

namespace detail {

// Reads a string value; `expecting` names the kind in an invalid-type message.
bool read_string_view(Reader& r, std::string_view& out, std::string_view expecting);
bool convert_string_view(const Value& v, std::string_view& out, Held& h,
                         std::string_view expecting);
// Checks a number against an integer type's range; fills `error` when it does not fit.
bool number_to_u64(const Number& n, std::uint64_t max, std::uint64_t& out,
                   std::string_view expecting, std::string& error);
bool number_to_i64(const Number& n, std::int64_t& out, std::string& error);
bool read_number(Reader& r, Number& n, std::string_view expecting);
// "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* spellings, std::size_t n);
std::string unknown_variant(std::string_view text, const std::string_view* spellings,
                            std::size_t n);
// The enumeration readers share everything but the table: they get the spellings and return
// the index matched, or -1 for no match (only possible with a fallback).
bool read_variant(Reader& r, const std::string_view* spellings, std::size_t n, bool has_fallback,
                  int& index);
bool convert_variant(const Value& v, Held& h, const std::string_view* spellings, std::size_t n,
                     bool has_fallback, int& index);

template <class Int, std::uint64_t Max>
struct UnsignedCodec {
    static constexpr std::string_view expecting =
        Max == UINT32_MAX ? std::string_view("u32") : std::string_view("u64");
    static bool read(Reader& r, Int& out) {
        Number n;
        if (!read_number(r, n, expecting))
            return false;
        std::uint64_t v = 0;
        std::string error;
        if (!number_to_u64(n, Max, v, expecting, error)) {
            r.fail(std::move(error));
            r.fix_position();
            return false;
        }
        out = static_cast<Int>(v);
        return true;
    }
    static bool convert(const Value& value, Int& out, Held& h) {
        if (value.type() != Value::Type::number)
            return h.fail(invalid_type(value.describe(), expecting));
        std::uint64_t v = 0;
        std::string error;
        if (!number_to_u64(value.as_number(), Max, v, expecting, error))
            return h.fail(std::move(error));
        out = static_cast<Int>(v);
        return true;
    }
    static void write(Writer& w, Int v) { w.u64(v); }
};

}  // namespace detail

template <>
struct Codec<bool> {
    static bool read(Reader& r, bool& out);
    static bool convert(const Value& v, bool& out, Held& h);
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::uint64_t> : detail::UnsignedCodec<std::uint64_t, UINT64_MAX> {};
template <>
struct Codec<std::uint32_t> : detail::UnsignedCodec<std::uint32_t, UINT32_MAX> {};

template <>
struct Codec<std::int64_t> {
    static bool read(Reader& r, std::int64_t& out);
    static bool convert(const Value& v, std::int64_t& out, Held& h);
    static void write(Writer& w, std::int64_t v) { w.i64(v); }
};

template <>
struct Codec<std::string> {
    static bool read(Reader& r, std::string& out);
    static bool convert(const Value& v, std::string& out, Held& h);
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<std::filesystem::path> {
    static bool read(Reader& r, std::filesystem::path& out);
    static bool convert(const Value& v, std::filesystem::path& out, Held& h);
    static void write(Writer& w, const std::filesystem::path& v);
};

// A UUID: any of the text forms of read_uuid_text; written lower-case hyphenated.
template <>
struct Codec<Uuid> {
    static bool read(Reader& r, Uuid& out);
    static bool convert(const Value& v, Uuid& out, Held& h);
    static void write(Writer& w, const Uuid& v) { w.string(v.to_string()); }
};

// A time: an RFC 3339 date-time string, written back with its offset.
template <>
struct Codec<Time> {
    static bool read(Reader& r, Time& out);
    static bool convert(const Value& v, Time& out, Held& h);
    static void write(Writer& w, const Time& v);
};

template <>
struct Codec<Value> {
    static bool read(Reader& r, Value& out) { return read_held(r, out, false); }
    static bool convert(const Value& v, Value& out, Held&) {
        out = v;
        return true;
    }
    static void write(Writer& w, const Value& v) { v.write(w); }
};

// --- containers ------------------------------------------------------------------------------

namespace detail {

// Where the elements of a vector being read go first: a buffer per element type and thread,
// reused from vector to vector, so that a short vector is allocated once at its final size
// instead of growing step by step. A vector longer than the buffer moves over into its own
// storage and grows from there; the buffer stays small.
template <class T>
struct VectorScratch {
    static constexpr std::size_t capacity = 16;
    std::vector<T> items;
    bool busy = false;  // a vector of the same type inside an element reads directly
};

template <class T>
VectorScratch<T>& vector_scratch() {
    thread_local VectorScratch<T> scratch;
    return scratch;
}

}  // namespace detail

template <class T>
struct Codec<std::vector<T>> {
    static bool read(Reader& r, std::vector<T>& out) {
        int c = r.skip_ws();
        if (c < 0)
            return r.fail_peek("EOF while parsing a value");
        if (c != '[')
            return r.invalid_type_here("a sequence");
        if (!r.enter())
            return false;
        r.eat();
        out.clear();
        auto& scratch = detail::vector_scratch<T>();
        const bool buffered = !scratch.busy;
        std::vector<T>* into = &out;
        if (buffered) {
            scratch.busy = true;
            into = &scratch.items;
        }
        bool first = true;
        bool ok = true;
        for (;;) {
            int more = r.next_element(first);
            if (more <= 0) {
                ok = more == 0;
                break;
            }
            if (into != &out && into->size() == detail::VectorScratch<T>::capacity) {
                out.reserve(2 * detail::VectorScratch<T>::capacity);
                std::move(into->begin(), into->end(), std::back_inserter(out));
                into->clear();
                into = &out;
            }
            into->emplace_back();
            if (!Codec<T>::read(r, into->back())) {
                ok = false;
                break;
            }
        }
        if (buffered) {
            if (into != &out)
                out.assign(std::make_move_iterator(into->begin()),
                           std::make_move_iterator(into->end()));
            scratch.items.clear();
            scratch.busy = false;
        }
        r.leave();
        if (!r.end_seq(ok)) {
            r.fix_position();
            return false;
        }
        return true;
    }
    static bool convert(const Value& v, std::vector<T>& out, Held& h) {
        if (v.type() != Value::Type::array)
            return h.fail(invalid_type(v.describe(), "a sequence"));
        out.clear();
        out.reserve(v.as_array().size());
        for (const Value& item : v.as_array()) {
            out.emplace_back();
            if (!Codec<T>::convert(item, out.back(), h))
                return false;
        }
        return true;
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const T& item : v) {
            w.element();
            Codec<T>::write(w, item);
        }
        w.end_array();
    }
};

// null (or, in a record, a missing key) is absent; anything else is read as T.
template <class T>
struct Codec<std::optional<T>> {
    static bool read(Reader& r, std::optional<T>& out) {
        if (r.skip_ws() == 'n') {
            r.eat();
            if (!r.parse_ident("ull"))
                return false;
            out.reset();
            return true;
        }
        out.emplace();
        return Codec<T>::read(r, *out);
    }
    static bool convert(const Value& v, std::optional<T>& out, Held& h) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return Codec<T>::convert(v, *out, h);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
};

// An ordered map keyed by text: written in ascending byte order of the keys; on reading, a key
// met twice keeps the later value.
template <class V>
struct Codec<std::map<std::string, V>> {
    using Map = std::map<std::string, V>;
    static bool read(Reader& r, Map& out) {
        int c = r.skip_ws();
        if (c < 0)
            return r.fail_peek("EOF while parsing a value");
        if (c != '{')
            return r.invalid_type_here("a map");
        if (!r.enter())
            return false;
        r.eat();
        out.clear();
        bool first = true;
        bool ok = true;
        for (;;) {
            std::string_view key_view;
            int more = r.next_key(first, key_view);
            if (more <= 0) {
                ok = more == 0;
                break;
            }
            std::string key(key_view);
            V value{};
            if (!r.object_colon() || !Codec<V>::read(r, value)) {
                ok = false;
                break;
            }
            out.insert_or_assign(std::move(key), std::move(value));
        }
        r.leave();
        if (!r.end_map(ok)) {
            r.fix_position();
            return false;
        }
        return true;
    }
    static bool convert(const Value& v, Map& out, Held& h) {
        if (v.type() != Value::Type::object)
            return h.fail(invalid_type(v.describe(), "a map"));
        out.clear();
        for (const auto& [k, item] : v.as_object()) {
            V value{};
            if (!Codec<V>::convert(item, value, h))
                return false;
            out.insert_or_assign(std::string(k.view()), std::move(value));
        }
        return true;
    }
    static void write(Writer& w, const Map& m) {
        w.begin_object();
        for (const auto& [k, item] : m) {
            w.key(k);
            Codec<V>::write(w, item);
        }
        w.end_object();
    }
};

// --- enumerations ----------------------------------------------------------------------------

namespace detail {

template <class E>
struct EnumInfo {
    static constexpr std::size_t size = std::size(Enum<E>::entries);
    static constexpr auto spellings = [] {
        std::array<std::string_view, size> out{};
        for (std::size_t i = 0; i < size; ++i) out[i] = Enum<E>::entries[i].spelling;
        return out;
    }();
    static constexpr bool has_fallback = requires { Enum<E>::fallback; };
    static E fallback() {
        if constexpr (has_fallback)
            return Enum<E>::fallback;
        else
            return E{};
    }
};

}  // namespace detail

/// The spelling of `value`; ends the program for a value without one (a fallback).
template <class E>
requires IsEnum<E> std::string_view spelling(E value) {
    for (const auto& entry : Enum<E>::entries)
        if (entry.value == value)
            return entry.spelling;
    die("enumeration value without a spelling");
}

/// The value spelled `text`, if any (no fallback applies).
template <class E>
requires IsEnum<E> std::optional<E> from_spelling(std::string_view text) {
    for (const auto& entry : Enum<E>::entries)
        if (entry.spelling == text)
            return entry.value;
    return std::nullopt;
}

/// "unknown variant `{text}`, expected ..." for enumeration E.
template <class E>
requires IsEnum<E> std::string unknown_variant(std::string_view text) {
    using I = detail::EnumInfo<E>;
    return detail::unknown_variant(text, I::spellings.data(), I::size);
}

template <class E>
requires IsEnum<E>
struct Codec<E> {
    using I = detail::EnumInfo<E>;
    static bool read(Reader& r, E& out) {
        int index = -1;
        if (!detail::read_variant(r, I::spellings.data(), I::size, I::has_fallback, index))
            return false;
        out = index < 0 ? I::fallback() : Enum<E>::entries[index].value;
        return true;
    }
    static bool convert(const Value& v, E& out, Held& h) {
        int index = -1;
        if (!detail::convert_variant(v, h, I::spellings.data(), I::size, I::has_fallback, index))
            return false;
        out = index < 0 ? I::fallback() : Enum<E>::entries[index].value;
        return true;
    }
    static void write(Writer& w, E v) { w.string(json::spelling(v)); }
};

// --- records ---------------------------------------------------------------------------------

enum class FieldKind { required, defaulted, null_when_absent, omitted_when_absent };

// One entry of a record's field table. `Co` is the codec of the member: Codec<M> unless the
// field has a rule of its own.
template <class C, class M, class Co>
struct Field {
    using Class = C;
    using Member = M;
    using MemberCodec = Co;
    std::string_view key;
    M C::*member;
    FieldKind kind;
    // In the array form, the element may be missing at the end (the field takes its default).
    bool array_default;

    constexpr Field with_array_default() const {
        Field f = *this;
        f.array_default = true;
        return f;
    }
};

namespace detail {
template <class Co, class M>
using CodecOr = std::conditional_t<std::is_void_v<Co>, Codec<M>, Co>;
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

/// Missing key: "missing field `{key}`".
template <class Co = void, class C, class M>
constexpr auto required(std::string_view key, M C::*member) {
    return Field<C, M, detail::CodecOr<Co, M>>{key, member, FieldKind::required, false};
}
/// Missing key: the member's default (false, 0, empty); null is still an error.
template <class Co = void, class C, class M>
constexpr auto defaulted(std::string_view key, M C::*member) {
    return Field<C, M, detail::CodecOr<Co, M>>{key, member, FieldKind::defaulted, true};
}
/// Optional member: written as null when absent; null or a missing key read as absent.
template <class Co = void, class C, class M>
constexpr auto null_when_absent(std::string_view key, M C::*member) {
    return Field<C, M, detail::CodecOr<Co, M>>{key, member, FieldKind::null_when_absent, false};
}
/// Optional member: left out when absent; null or a missing key read as absent.
template <class Co = void, class C, class M>
constexpr auto omitted_when_absent(std::string_view key, M C::*member) {
    return Field<C, M, detail::CodecOr<Co, M>>{key, member, FieldKind::omitted_when_absent, false};
}

namespace detail {

template <class F>
bool is_absent(const typename F::Member& m) {
    if constexpr (requires { F::MemberCodec::is_absent(m); })
        return F::MemberCodec::is_absent(m);
    else if constexpr (IsOptional<typename F::Member>::value)
        return !m.has_value();
    else
        return false;
}

// Calls fn(field) for the field at runtime index `index`.
template <class Tuple, class Fn, std::size_t... I>
bool visit_field(const Tuple& fields, std::size_t index, Fn&& fn, std::index_sequence<I...>) {
    bool result = false;
    (void)((index == I ? (result = fn(std::get<I>(fields)), true) : false) || ...);
    return result;
}

template <class T>
struct RecordInfo {
    static constexpr auto& fields = Record<T>::fields;
    static constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    static constexpr auto keys = [] {
        std::array<std::string_view, size> out{};
        std::apply(
            [&](const auto&... f) {
                std::size_t i = 0;
                ((out[i++] = f.key), ...);
            },
            fields);
        return out;
    }();
    static std::string expecting() { return "struct " + std::string(Record<T>::name); }
    static std::string expecting_elements() {
        return "struct " + std::string(Record<T>::name) + " with " + std::to_string(size) +
               (size == 1 ? " element" : " elements");
    }
    static int find(std::string_view key) {
        for (std::size_t i = 0; i < size; ++i)
            if (keys[i] == key)
                return static_cast<int>(i);
        return -1;
    }
    // Reader::take_key compares keys with the raw text, which only plain keys allow.
    static_assert(std::all_of(keys.begin(), keys.end(), [](std::string_view key) {
        return std::none_of(key.begin(), key.end(), [](char c) {
            return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
        });
    }));
};

std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string elements_in_sequence(std::size_t n);
// Passes over the value of an extra key: skipped, or held and dropped (Reader::hold_extras).
bool pass_extra(Reader& r);

template <class T>
bool settle_missing(T& out, const bool* seen, std::string& error) {
    using RI = RecordInfo<T>;
    bool ok = true;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    if (ok && !seen[i]) {
                        using M = typename std::remove_cvref_t<decltype(f)>::Member;
                        // A missing optional member is absent whatever its kind says.
                        if (f.kind == FieldKind::required && !IsOptional<M>::value) {
                            error = missing_field(f.key);
                            ok = false;
                        } else {
                            out.*(f.member) = M{};
                        }
                    }
                    ++i;
                }(),
                ...);
        },
        RI::fields);
    return ok;
}

template <class T>
bool read_object_fields(Reader& r, T& out) {
    using RI = RecordInfo<T>;
    bool seen[RI::size == 0 ? 1 : RI::size] = {};
    bool first = true;
    // Writers put the keys in declaration order, so the key after the last one read is tried
    // against the text first.
    std::size_t expected = 0;
    for (;;) {
        std::string_view key;
        int index;
        if (expected < RI::size && r.take_key(first, RI::keys[expected])) {
            key = RI::keys[expected];
            index = static_cast<int>(expected);
        } else {
            int more = r.next_key(first, key);
            if (more < 0)
                return false;
            if (more == 0)
                break;
            index = RI::find(key);
        }
        if (index >= 0)
            expected = static_cast<std::size_t>(index) + 1;
        if (index < 0) {
            if (!r.object_colon() || !pass_extra(r))
                return false;
            continue;
        }
        if (seen[index])
            return r.fail(duplicate_field(key));
        seen[index] = true;
        if (!r.object_colon())
            return false;
        bool ok = visit_field(
            RI::fields, static_cast<std::size_t>(index),
            [&](const auto& f) {
                using F = std::remove_cvref_t<decltype(f)>;
                return F::MemberCodec::read(r, out.*(f.member));
            },
            std::make_index_sequence<RI::size>{});
        if (!ok)
            return false;
    }
    std::string error;
    if (!settle_missing(out, seen, error))
        return r.fail(std::move(error));
    return true;
}

template <class T>
bool read_array_fields(Reader& r, T& out) {
    using RI = RecordInfo<T>;
    bool first = true;
    bool ok = true;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    if (!ok)
                        return;
                    using F = std::remove_cvref_t<decltype(f)>;
                    int more = r.next_element(first);
                    if (more < 0) {
                        ok = false;
                    } else if (more == 0) {
                        if (f.array_default)
                            out.*(f.member) = typename F::Member{};
                        else
                            ok = r.fail(invalid_length(i, RI::expecting_elements()));
                    } else {
                        ok = F::MemberCodec::read(r, out.*(f.member));
                    }
                    ++i;
                }(),
                ...);
        },
        RI::fields);
    return ok;
}

template <class T>
bool convert_record(const Value& v, T& out, Held& h) {
    using RI = RecordInfo<T>;
    if (v.type() == Value::Type::object) {
        bool seen[RI::size == 0 ? 1 : RI::size] = {};
        for (const auto& member : v.as_object()) {
            // (not a structured binding: clang 14 cannot capture those in lambdas)
            std::string_view key = member.first.view();
            const Value& item = member.second;
            int index = RI::find(key);
            if (index < 0)
                continue;
            if (seen[index])
                return h.fail(duplicate_field(key));
            seen[index] = true;
            bool ok = visit_field(
                RI::fields, static_cast<std::size_t>(index),
                [&](const auto& f) {
                    using F = std::remove_cvref_t<decltype(f)>;
                    return F::MemberCodec::convert(item, out.*(f.member), h);
                },
                std::make_index_sequence<RI::size>{});
            if (!ok)
                return false;
        }
        std::string error;
        if (!settle_missing(out, seen, error))
            return h.fail(std::move(error));
        return true;
    }
    if (v.type() == Value::Type::array) {
        const auto& items = v.as_array();
        bool ok = true;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!ok)
                            return;
                        using F = std::remove_cvref_t<decltype(f)>;
                        if (i >= items.size()) {
                            if (f.array_default)
                                out.*(f.member) = typename F::Member{};
                            else
                                ok = h.fail(invalid_length(i, RI::expecting_elements()));
                        } else {
                            ok = F::MemberCodec::convert(items[i], out.*(f.member), h);
                        }
                        ++i;
                    }(),
                    ...);
            },
            RI::fields);
        if (!ok)
            return false;
        if (items.size() > RI::size) {
            if (h.mode() == Held::Mode::buffered)
                return h.fail(invalid_length(items.size(), elements_in_sequence(RI::size)));
            return h.fail(invalid_length(items.size(), "fewer elements in array"));
        }
        return true;
    }
    return h.fail(invalid_type(v.describe(), RI::expecting()));
}

}  // namespace detail

/// Parts for a codec written by hand, such as a tagged union whose tag may stand anywhere in its
/// object: a record's field table (`RecordInfo<T>::find`, `::fields`), converting one field by
/// its index, settling the fields that were absent, reading an enumeration's spelling, and the
/// error texts the generated codecs use, so that both kinds of codec fail in the same words.
namespace codec_parts {
using detail::convert_variant;
using detail::duplicate_field;
using detail::missing_field;
using detail::one_of;
using detail::RecordInfo;
using detail::settle_missing;
using detail::visit_field;
}  // namespace codec_parts

/// Reads a record in object or array form ("invalid type: {}, expected struct {name}" else).
template <class T>
requires IsRecord<T>
bool read_record(Reader& r, T& out) {
    int c = r.skip_ws();
    if (c < 0)
        return r.fail_peek("EOF while parsing a value");
    bool ok;
    if (c == '{') {
        if (!r.enter())
            return false;
        r.eat();
        ok = detail::read_object_fields(r, out);
        r.leave();
        ok = r.end_map(ok);
    } else if (c == '[') {
        if (!r.enter())
            return false;
        r.eat();
        ok = detail::read_array_fields(r, out);
        r.leave();
        ok = r.end_seq(ok);
    } else {
        return r.invalid_type_here(detail::RecordInfo<T>::expecting());
    }
    if (!ok)
        r.fix_position();
    return ok;
}

/// Writes a record's entries into an object the caller has opened (an internally tagged
/// union writes its tag first), keys in declaration order.
template <class T>
requires IsRecord<T>
void write_fields(Writer& w, const T& value) {
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    using F = std::remove_cvref_t<decltype(f)>;
                    const auto& m = value.*(f.member);
                    if (f.kind == FieldKind::omitted_when_absent && detail::is_absent<F>(m))
                        return;
                    w.key(f.key);
                    F::MemberCodec::write(w, m);
                }(),
                ...);
        },
        Record<T>::fields);
}

/// Writes a record as an object with its keys in declaration order.
template <class T>
requires IsRecord<T>
void write_record(Writer& w, const T& value) {
    w.begin_object();
    write_fields(w, value);
    w.end_object();
}

/// Buffered reading of a record object (the install answer): every member is held as a Value
/// first, its nesting counting towards the limit, except those `direct` takes from the text at
/// once. After the last member the held members convert to T in document order (unknown keys
/// passed over, duplicates and missing fields as usual), and any conversion error carries the
/// position of the closing brace. Only the object form is accepted.
///
/// `direct(key, reader, out)` returns 1 when it took the member (colon and value read), 0 when
/// it failed (reader error set), -1 to leave the member to buffering. T's Record must not list
/// the direct members: missing fields are settled, which would reset them.
template <class T, class Direct>
requires IsRecord<T>
bool read_buffered_record(Reader& r, T& out, Direct&& direct) {
    int c = r.skip_ws();
    if (c < 0)
        return r.fail_peek("EOF while parsing a value");
    if (c != '{')
        return r.invalid_type_here(detail::RecordInfo<T>::expecting());
    if (!r.enter())
        return false;
    r.eat();
    Value::Object members;
    bool first = true;
    bool ok = true;
    for (;;) {
        std::string_view key;
        bool borrowed = false;
        int more = r.next_key(first, key, &borrowed);
        if (more <= 0) {
            ok = more == 0;
            break;
        }
        int taken = direct(key, r, out);
        if (taken == 0) {
            ok = false;
            break;
        }
        if (taken > 0)
            continue;
        Text k = borrowed ? Text::borrow(key) : Text::own(key);
        if (!r.object_colon()) {
            ok = false;
            break;
        }
        members.emplace_back(std::move(k), Value());
        if (!read_held(r, members.back().second, true)) {
            ok = false;
            break;
        }
    }
    r.leave();
    if (ok) {
        Held h(Held::Mode::buffered);
        if (!detail::convert_record(Value::object(std::move(members)), out, h))
            ok = r.fail(h.error());
    }
    if (!r.end_map(ok)) {
        r.fix_position();
        return false;
    }
    return true;
}

/// The fast way to what read_buffered_record reads, for a record whose table lists every
/// member, the direct ones included, and whose direct members read from the text as their
/// codecs read them: the object is read straight into `out`, and values of extra keys are held
/// and dropped so that they meet the same checks. Whatever this accepts, the buffered reader
/// accepts too and reads to an equal record. It refuses more (every duplicate and missing
/// field, the forms that only conversion allows), and its errors are not the buffered
/// reader's: on false, discard `out` and read again with read_buffered_record and a fresh
/// reader, which finds the error with its exact text and position.
template <class T>
requires IsRecord<T>
bool read_record_object_direct(Reader& r, T& out) {
    r.set_hold_extras(true);
    if (r.skip_ws() != '{' || !r.enter())
        return false;
    r.eat();
    bool ok = detail::read_object_fields(r, out);
    r.leave();
    return r.end_map(ok);
}

template <class T>
requires IsRecord<T>
struct Codec<T> {
    static bool read(Reader& r, T& out) { return read_record(r, out); }
    static bool convert(const Value& v, T& out, Held& h) {
        return detail::convert_record(v, out, h);
    }
    static void write(Writer& w, const T& v) { write_record(w, v); }
};

}  // namespace lt::json
