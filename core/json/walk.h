#pragma once

// Walking the members of an object and the elements of an array in JSON text: every reader of a
// container (typed codecs, held values, hand-written codecs) goes through these two, so the
// framing, the nesting limit and where an error lands are the same everywhere.

#include <concepts>
#include <string_view>
#include <type_traits>

#include "core/json/reader.h"

namespace lt::json {

// What read_object asks of its visitor:
//   bool member(std::string_view key, bool borrowed)
//       called right after each key (escapes resolved; `borrowed` as for Reader::parse_string);
//       reads the colon and the value, or fails the reader and returns false.
//   std::string_view guess()                                                      (optional)
//       the key most likely to come next, taken from compact text without a scan when it is
//       there (then `member` gets the guess itself as its key); empty for no guess.
//   bool finish()                                                                 (optional)
//       after the last member, before the closing brace: a failure here lands on that brace.
// A plain callable taking (key, borrowed) serves as a visitor with `member` only.
template <class V>
concept ObjectVisitor = requires(V& v, std::string_view key, bool borrowed) {
    { v.member(key, borrowed) } -> std::same_as<bool>;
};

namespace detail {

// Takes a container's opening byte (after white space) and one nesting level; fails with
// "invalid type: {found}, expected {expecting}" on any other value.
inline bool open_container(Reader& r, char open, std::string_view expecting) {
    int c = r.skip_ws();
    if (c < 0)
        return r.fail_peek("EOF while parsing a value");
    if (c != open)
        return r.invalid_type_here(expecting);
    if (!r.enter())
        return false;
    r.eat();
    return true;
}

// Gives back the nesting level and takes the closing byte; `ok` false says the contents failed.
// An error still without a position gets the position reached here.
inline bool close_container(Reader& r, char open, bool ok) {
    r.leave();
    if (!(open == '{' ? r.end_map(ok) : r.end_seq(ok))) {
        r.fix_position();
        return false;
    }
    return true;
}

template <class F>
struct MemberOnly {
    F& fn;
    bool member(std::string_view key, bool borrowed) { return fn(key, borrowed); }
};

template <ObjectVisitor V>
bool walk_members(Reader& r, V& visit) {
    bool first = true;
    for (;;) {
        std::string_view key;
        bool borrowed = false;
        bool guessed = false;
        if constexpr (requires { visit.guess(); }) {
            const std::string_view guess = visit.guess();
            if (!guess.empty() && r.take_key(first, guess)) {
                key = guess;
                guessed = true;
            }
        }
        if (!guessed) {
            int more = r.next_key(first, key, &borrowed);
            if (more < 0)
                return false;
            if (more == 0)
                break;
        }
        if (!visit.member(key, borrowed))
            return false;
    }
    if constexpr (requires { visit.finish(); })
        return visit.finish();
    else
        return true;
}

}  // namespace detail

/// Reads an object: after white space a '{' must follow ("invalid type: {found}, expected
/// {expecting}" else), then its members through `visit`, then the closing brace. An error
/// raised without a position on the way gets the position the reader reaches after passing the
/// closing brace, when there is one.
template <class V>
bool read_object(Reader& r, std::string_view expecting, V&& visit) {
    if (!detail::open_container(r, '{', expecting))
        return false;
    bool ok;
    if constexpr (ObjectVisitor<std::remove_reference_t<V>>) {
        ok = detail::walk_members(r, visit);
    } else {
        detail::MemberOnly<std::remove_reference_t<V>> only{visit};
        ok = detail::walk_members(r, only);
    }
    return detail::close_container(r, '{', ok);
}

/// Reads an array: after white space a '[' must follow ("invalid type: ..., expected
/// {expecting}" else), then each element through `element()`, which reads one value, then the
/// closing bracket. Errors are positioned as read_object's.
template <class F>
bool read_array(Reader& r, std::string_view expecting, F&& element) {
    if (!detail::open_container(r, '[', expecting))
        return false;
    bool first = true;
    bool ok = true;
    for (;;) {
        int more = r.next_element(first);
        if (more <= 0) {
            ok = more == 0;
            break;
        }
        if (!element()) {
            ok = false;
            break;
        }
    }
    return detail::close_container(r, '[', ok);
}

}  // namespace lt::json
