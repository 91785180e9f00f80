#pragma once

// The launcher's commands: each one row from its name to its handler. A handler's parameters
// after the services are the values the front-end sends, taken by the row's keys in order and
// read as the parameters' types; a malformed call is rejected before the handler runs.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "client/actions/library_commands.h"
#include "core/app_host.h"
#include "core/json/json.h"
#include "core/result.h"

namespace lt::api {
struct ApiClient;
class BrowserSignIn;
}  // namespace lt::api
namespace lt::platform {
class CredentialStore;
}
namespace lt::links {
class PendingLink;
}
namespace lt::library {
struct Services;
}
namespace lt::actions {
struct AccountServices;
}
namespace lt::diagnostics {
struct DiagnosticsSources;
}
namespace lt::updater {
struct UpdaterServices;
}

namespace lt::app {

class QuitGuard;

/// Everything the commands reach. Made once at start-up; the references outlive every call.
struct CommandServices {
    AppHost& app;
    QuitGuard& guard;
    const api::ApiClient& api;
    platform::CredentialStore& credentials;
    api::BrowserSignIn& sign_in;
    links::PendingLink& pending_link;
    actions::AccountServices& account;
    const diagnostics::DiagnosticsSources& report;
    updater::UpdaterServices& updates;
    /// The library and what its work reaches: null until start-up has opened it; set once,
    /// before the first call.
    const library::Services* library = nullptr;
};

/// Inline handlers run on the main thread before the dispatcher returns; task handlers run on
/// the task pool and answer when they finish.
enum class Mode : std::uint8_t { inline_body, task };

/// What must exist before a command runs: `library` is one of the command's own keys (a call
/// before start-up opened it is rejected like a missing argument); `library_in_body` is
/// reached by the body itself, which then answers `unavailable_error`.
enum class Needs : std::uint8_t { nothing, library, library_in_body };

/// The one answer of a call: the result's JSON, or the rejection's (an error object, or a JSON
/// string for an argument error).
struct Reply {
    bool ok = false;
    std::string json;
    /// When set, the call is answered with what this returns instead, run on the task pool.
    std::function<Reply()> later = {};
};

/// What a handler returns whose work begins where it runs (an inline one: on the main thread,
/// so calls keep their order) but whose answer waits on the disk: the rest, run on the task
/// pool; the call is answered with its result.
using actions::Later;

struct CommandRow;

using Handler = Reply (*)(const CommandRow& row, CommandServices& services,
                          const json::Value& args);

inline constexpr std::size_t max_keys = 4;

struct CommandRow {
    std::string_view name;
    Mode mode;
    Needs needs;
    std::array<std::string_view, max_keys> key_storage;
    std::size_t key_count;
    Handler handle;

    /// The keys of the values the front-end sends, in the order they are taken.
    std::span<const std::string_view> keys() const { return {key_storage.data(), key_count}; }
};

/// The answer of a command whose work is not there yet (the library before start-up opened it).
Error unavailable_error();

/// The rejections of a call whose argument `key` is missing or does not read.
Reply missing_argument(const CommandRow& row, std::string_view key);
Reply rejected_argument(const CommandRow& row, std::string_view key, std::string_view message);

/// A handler's outcome as the front-end gets it: "null" for a success without a value.
Reply replied(Result<std::string> result);
Reply replied(Result<void> result);
Reply replied(Result<Later> result);

namespace detail {

template <class F>
struct HandlerParams : HandlerParams<decltype(&F::operator())> {};

template <class C, class R, class... A>
struct HandlerParams<R (C::*)(CommandServices&, A...) const> {
    using Values = std::tuple<std::remove_cvref_t<A>...>;
    static constexpr std::size_t count = sizeof...(A);
};

template <class T>
bool take(const CommandRow& row, const json::Value& args, std::string_view key, T& out,
          std::optional<Reply>& rejected) {
    const json::Value* value = args.type() == json::Value::Type::object ? args.find(key) : nullptr;
    if (value == nullptr) {
        rejected = missing_argument(row, key);
        return false;
    }
    auto read = json::from_argument<T>(*value);
    if (!read) {
        rejected = rejected_argument(row, key, read.error().message);
        return false;
    }
    out = std::move(*read);
    return true;
}

template <class F>
Reply run(const CommandRow& row, CommandServices& services, const json::Value& args) {
    using Params = HandlerParams<F>;
    typename Params::Values values;
    std::optional<Reply> rejected;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(take(row, args, row.key_storage[I], std::get<I>(values), rejected) && ...);
    }
    (std::make_index_sequence<Params::count>{});
    if (rejected)
        return std::move(*rejected);
    if (row.needs == Needs::library_in_body && services.library == nullptr)
        return replied(Result<void>(fail(unavailable_error())));
    try {
        auto call = [&](auto&... value) { return F{}(services, std::as_const(value)...); };
        if constexpr (std::is_void_v<decltype(std::apply(call, values))>) {
            std::apply(call, values);
            return replied(Result<void>());
        } else {
            return replied(std::apply(call, values));
        }
    } catch (const std::exception& e) {
        return replied(Result<void>(fail("internal", e.what())));
    }
}

}  // namespace detail

/// One row: `handler` is a lambda without captures taking the services and one parameter per
/// key, returning Result<std::string> (the answer's JSON), Result<void> or nothing (answered as
/// null), or Result<Later>.
template <class F>
constexpr CommandRow row(std::string_view name, Mode mode, Needs needs,
                         std::initializer_list<std::string_view> keys, F) {
    // Evaluated at compile time, so a row whose keys and parameters differ does not build.
    if (keys.size() != detail::HandlerParams<F>::count || keys.size() > max_keys)
        throw "a command's keys and its handler's parameters differ";
    CommandRow out{name, mode, needs, {}, 0, &detail::run<F>};
    for (std::string_view key : keys) out.key_storage[out.key_count++] = key;
    return out;
}

/// The launcher's commands.
std::span<const CommandRow> command_table();

/// The row of `table` spelled exactly `name` (case-sensitive, whole name), or null.
const CommandRow* find_command(std::string_view name,
                               std::span<const CommandRow> table = command_table());

}  // namespace lt::app
