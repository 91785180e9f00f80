#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/result.h"

namespace lt {

namespace detail {
template <class T>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};
}  // namespace detail

/// Runs `fn(item, stop_token)` over `items` with at most `limit` calls at once, on threads of its
/// own. Each call returns a `Result<R>`; the values come back in completion order.
///
/// The first error stops the run: no further item starts, the calls in flight are asked to stop
/// through their token and waited for, and that error is returned. When `stop` is requested from
/// outside, the calls in flight finish (their token is not set, so a pause lets them complete),
/// no further item starts, and `on_stop` is returned unless an error came first. A call that sees
/// the outside stop itself and answers `on_stop` counts as such a pause, not as an error.
template <class Item, class Fn>
auto bounded_parallel(std::span<Item> items, std::size_t limit, Fn fn, std::stop_token stop,
                      Error on_stop = Error{"cancelled", "paused"}) {
    using R = typename detail::ResultValue<std::invoke_result_t<Fn&, Item&, std::stop_token>>::type;
    constexpr bool is_void = std::is_void_v<R>;
    using Values = std::conditional_t<is_void, std::monostate, std::vector<R>>;

    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    Values values{};
    std::optional<Error> first_error;
    bool paused_call = false;
    std::stop_source inner;  // asks the calls in flight to stop after an error

    auto worker = [&] {
        for (;;) {
            if (inner.stop_requested() || stop.stop_requested())
                return;
            std::size_t i = next.fetch_add(1);
            if (i >= items.size())
                return;
            auto r = fn(items[i], inner.get_token());
            std::scoped_lock lock(mutex);
            if (!r) {
                // A call that noticed the outside stop itself is a pause like any other: the
                // calls in flight still finish.
                if (stop.stop_requested() && r.error() == on_stop) {
                    paused_call = true;
                    return;
                }
                if (!first_error)
                    first_error = std::move(r).error();
                inner.request_stop();
                return;
            }
            if constexpr (!is_void)
                values.push_back(std::move(*r));
        }
    };

    std::size_t n = std::min(limit == 0 ? std::size_t{1} : limit, items.size());
    {
        std::vector<std::jthread> threads;
        threads.reserve(n);
        for (std::size_t t = 0; t < n; ++t) threads.emplace_back(worker);
    }

    using Out = std::conditional_t<is_void, Result<void>, Result<std::vector<R>>>;
    if (first_error)
        return Out(tl::make_unexpected(std::move(*first_error)));
    if (paused_call || (next.load() < items.size() && stop.stop_requested()))
        return Out(tl::make_unexpected(std::move(on_stop)));
    if constexpr (is_void)
        return Out{};
    else
        return Out(std::move(values));
}

}  // namespace lt
