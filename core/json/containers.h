#pragma once

// Codecs of the containers: std::vector, std::optional and std::map keyed by text.

#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.h"
#include "core/json/walk.h"

namespace lt::json {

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
        using Scratch = detail::VectorScratch<T>;
        auto& scratch = detail::vector_scratch<T>();
        const bool buffered = !scratch.busy;
        std::vector<T>* into = &out;
        if (buffered) {
            scratch.busy = true;
            into = &scratch.items;
        }
        out.clear();
        const bool ok = read_array(r, "a sequence", [&] {
            if (into != &out && into->size() == Scratch::capacity) {
                out.reserve(2 * Scratch::capacity);
                std::move(into->begin(), into->end(), std::back_inserter(out));
                into->clear();
                into = &out;
            }
            into->emplace_back();
            return Codec<T>::read(r, into->back());
        });
        if (buffered) {
            if (into != &out)
                out.assign(std::make_move_iterator(into->begin()),
                           std::make_move_iterator(into->end()));
            scratch.items.clear();
            scratch.busy = false;
        }
        return ok;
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
        out.clear();
        return read_object(r, "a map", [&](std::string_view key_view, bool) {
            std::string key(key_view);
            V value{};
            if (!r.object_colon() || !Codec<V>::read(r, value))
                return false;
            out.insert_or_assign(std::move(key), std::move(value));
            return true;
        });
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

}  // namespace lt::json
