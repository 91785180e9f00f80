#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace lt {

// The single failure record of the native side. `code` is a snake_case word the front-end may
// branch on; `message` is a sentence a person can read.
struct Error {
    std::string code;
    std::string message;

    bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = tl::expected<T, Error>;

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

// Moves the value of `expr` into `lhs`, or returns early with its error.
#define LT_ASSIGN_OR_RETURN(lhs, expr)                                          \
    auto LT_CAT(lt_r_, __LINE__) = (expr);                                      \
    if (!LT_CAT(lt_r_, __LINE__))                                               \
        return tl::make_unexpected(std::move(LT_CAT(lt_r_, __LINE__)).error()); \
    lhs = std::move(LT_CAT(lt_r_, __LINE__)).value()
