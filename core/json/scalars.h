#pragma once

// Codecs of the single values: bool, u32, u64, i64, text, path ("path string"), UUID, time, and
// Value itself.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json/codec.h"
#include "core/time.h"
#include "core/uuid.h"

namespace lt::json {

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

}  // namespace lt::json
