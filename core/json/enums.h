#pragma once

// Codecs of the enumerations: one table of {value, "spelling"} per enumeration, used both ways.
// A value reads from its spelling as a string or as the map form {"spelling": null}.

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/check.h"
#include "core/json/codec.h"

namespace lt::json {

namespace detail {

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

}  // namespace lt::json
