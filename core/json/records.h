#pragma once

// Codecs of the records: a field table per record type, read in object or array form and written
// as an object, and the buffered and direct readers of a whole record object.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json/codec.h"
#include "core/json/walk.h"

namespace lt::json {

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
    // "struct {name}", spelled out once at compile time: every record read names it.
    static constexpr auto struct_name = [] {
        constexpr std::string_view prefix = "struct ";
        std::array<char, prefix.size() + Record<T>::name.size()> out{};
        std::copy(prefix.begin(), prefix.end(), out.begin());
        std::copy(Record<T>::name.begin(), Record<T>::name.end(), out.begin() + prefix.size());
        return out;
    }();
    static constexpr std::string_view expecting() {
        return {struct_name.data(), struct_name.size()};
    }
    static std::string expecting_elements() {
        return std::string(expecting()) + " with " + std::to_string(size) +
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
}  // namespace detail

/// The keys a record declares, in its order.
template <IsRecord T>
constexpr const auto& record_keys() {
    return detail::RecordInfo<T>::keys;
}

namespace detail {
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

// Reads the members of a record object into its fields (a visitor of read_object).
template <class T>
struct ObjectFields {
    using RI = RecordInfo<T>;
    Reader& r;
    T& out;
    bool seen[RI::size == 0 ? 1 : RI::size] = {};
    // Writers put the keys in declaration order, so the key after the last one read is tried
    // against the text first.
    std::size_t expected = 0;

    std::string_view guess() const {
        return expected < RI::size ? RI::keys[expected] : std::string_view();
    }
    bool member(std::string_view key, bool) {
        const int index = expected < RI::size && RI::keys[expected] == key
                              ? static_cast<int>(expected)
                              : RI::find(key);
        if (index < 0)
            return r.object_colon() && pass_extra(r);
        expected = static_cast<std::size_t>(index) + 1;
        if (seen[index])
            return r.fail(duplicate_field(key));
        seen[index] = true;
        if (!r.object_colon())
            return false;
        return visit_field(
            RI::fields, static_cast<std::size_t>(index),
            [&](const auto& f) {
                using F = std::remove_cvref_t<decltype(f)>;
                return F::MemberCodec::read(r, out.*(f.member));
            },
            std::make_index_sequence<RI::size>{});
    }
    bool finish() {
        std::string error;
        if (!settle_missing(out, seen, error))
            return r.fail(std::move(error));
        return true;
    }
};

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

/// Converts the members of a held object into the fields of T, then settles the fields that
/// were absent. `extra(key)` decides on a key T does not declare: true passes over it, false
/// fails (having failed `h`).
template <class T, class Extra>
bool convert_object_fields(const Value::Object& members, T& out, Held& h, Extra&& extra) {
    using RI = RecordInfo<T>;
    bool seen[RI::size == 0 ? 1 : RI::size] = {};
    for (const auto& member : members) {
        // (not a structured binding: clang 14 cannot capture those in lambdas)
        std::string_view key = member.first.view();
        const Value& item = member.second;
        int index = RI::find(key);
        if (index < 0) {
            if (!extra(key))
                return false;
            continue;
        }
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

template <class T>
bool convert_record(const Value& v, T& out, Held& h) {
    using RI = RecordInfo<T>;
    if (v.type() == Value::Type::object)
        return convert_object_fields(v.as_object(), out, h, [](std::string_view) { return true; });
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

/// Reads a record in object or array form ("invalid type: {}, expected struct {name}" else).
template <class T>
requires IsRecord<T>
bool read_record(Reader& r, T& out) {
    constexpr std::string_view expecting = detail::RecordInfo<T>::expecting();
    if (r.skip_ws() != '[')
        return read_object(r, expecting, detail::ObjectFields<T>{r, out});
    if (!detail::open_container(r, '[', expecting))
        return false;
    return detail::close_container(r, '[', detail::read_array_fields(r, out));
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
    struct Buffered {
        Reader& r;
        T& out;
        Direct& direct;
        Value::Object members;

        bool member(std::string_view key, bool borrowed) {
            const int taken = direct(key, r, out);
            if (taken >= 0)
                return taken > 0;
            Text k = borrowed ? Text::borrow(key) : Text::own(key);
            if (!r.object_colon())
                return false;
            members.emplace_back(std::move(k), Value());
            return read_held(r, members.back().second, true);
        }
        bool finish() {
            Held h(Held::Mode::buffered);
            if (!detail::convert_record(Value::object(std::move(members)), out, h))
                return r.fail(h.error());
            return true;
        }
    };
    return read_object(r, detail::RecordInfo<T>::expecting(), Buffered{r, out, direct, {}});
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
    return read_object(r, detail::RecordInfo<T>::expecting(), detail::ObjectFields<T>{r, out});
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
