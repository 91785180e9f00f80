#pragma once

#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

namespace lt {

// The single failure record of the native side. `code` is a snake_case word the front-end may
// branch on; `message` is a sentence a person can read.
struct Error {
    std::string code;
    std::string message;

    bool operator==(const Error&) const = default;
};

/// A value or an `Error`. The type is `[[nodiscard]]`, so a failure cannot be dropped by
/// ignoring a return value; where a failure really does not matter, the caller says so.
template <class T = void>
class [[nodiscard]] Result : public tl::expected<T, Error> {
public:
    using Base = tl::expected<T, Error>;
    using Base::Base;

    Result() = default;
    // The monadic helpers of the base (`map`, `and_then`, ...) return the base type.
    Result(Base base) : Base(std::move(base)) {}  // NOLINT(google-explicit-constructor)

    // The base's comparisons are unconstrained templates, ambiguous once a Result stands on
    // either side; these match exactly and so take precedence.
    friend bool operator==(const Result& a, const Result& b) {
        if (a.has_value() != b.has_value())
            return false;
        if (!a.has_value())
            return a.error() == b.error();
        if constexpr (std::is_void_v<T>)
            return true;
        else
            return *a == *b;
    }
    friend bool operator==(const Result& a, const tl::unexpected<Error>& e) {
        return !a.has_value() && a.error() == e.value();
    }
    // Only values that convert to T: a looser test would look up == again and recurse.
    template <class U>
    requires(!std::is_base_of_v<Base, U> && !std::is_void_v<T> &&
             std::is_convertible_v<const U&, T>) friend bool
    operator==(const Result& a, const U& value) {
        return a.has_value() && *a == value;
    }
};

inline tl::unexpected<Error> fail(std::string code, std::string message) {
    return tl::make_unexpected(Error{std::move(code), std::move(message)});
}

inline tl::unexpected<Error> fail(Error error) {
    return tl::make_unexpected(std::move(error));
}

}  // namespace lt

#define LT_CAT_(a, b) a##b
#define LT_CAT(a, b) LT_CAT_(a, b)

// Returns early with the error of `expr`.
#define LT_TRY(expr)                                              \
    do {                                                          \
        if (auto lt_r_ = (expr); !lt_r_)                          \
            return tl::make_unexpected(std::move(lt_r_).error()); \
    } while (false)

// Moves the value of `expr` into `lhs`, or returns early with its error. `lhs` may declare a
// variable, so it cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define LT_ASSIGN_OR_RETURN(lhs, expr)                                          \
    auto LT_CAT(lt_r_, __LINE__) = (expr);                                      \
    if (!LT_CAT(lt_r_, __LINE__))                                               \
        return tl::make_unexpected(std::move(LT_CAT(lt_r_, __LINE__)).error()); \
    lhs = std::move(LT_CAT(lt_r_, __LINE__)).value()
// NOLINTEND(bugprone-macro-parentheses)
