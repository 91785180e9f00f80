#pragma once

// Interim account records with their exact JSON forms, until client/model lands; then the
// includes switch to client/model and this file goes.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace lt::model {

enum class Channel { stable, beta, internal };

/// The account as the account site describes it.
struct AccountUser {
    std::string id;
    std::string email;
    std::optional<std::string> display_name;
    std::string role;
};

/// The stored session.
struct Credentials {
    std::string token;
    AccountUser user;
};

/// The account site's answer to a successful sign-in.
struct LoginResponse {
    std::string session_token;
    AccountUser user;
};

struct FailureBody {
    std::string code;
    std::string message;
};

/// The account site's answer to a refused sign-in.
struct Failure {
    FailureBody error;
};

/// The release server's answer about the session's user; also the user shown in the front-end.
struct Me {
    std::string user_id;
    std::string email;
    std::optional<std::string> display_name;
    bool staff = false;

    bool operator==(const Me&) const = default;
};

/// Payload of the `browser-sign-in` event.
struct SignInResult {
    Me user;                ///< when signed in
    std::optional<Error> failure;  ///< when failed

    static SignInResult signed_in(Me me) { return SignInResult{std::move(me), std::nullopt}; }
    static SignInResult failed(std::string code, std::string message) {
        return SignInResult{{}, Error{std::move(code), std::move(message)}};
    }
};

std::string_view channel_name(Channel channel);

[[nodiscard]] Result<Me> parse_me(std::string_view body);
[[nodiscard]] Result<LoginResponse> parse_login_response(std::string_view body);
[[nodiscard]] Result<Failure> parse_failure(std::string_view body);
/// The release server's error body {code, message}, both required.
[[nodiscard]] Result<Error> parse_api_error(std::string_view body);
[[nodiscard]] Result<Credentials> deserialize_credentials(std::string_view text);
/// The compact JSON of the stored session: "token", then "user".
std::string serialize_credentials(const Credentials& credentials);
std::string serialize_me(const Me& me);
std::string serialize_sign_in_result(const SignInResult& result);

}  // namespace lt::model

template <>
struct lt::json::Enum<lt::model::Channel> {
    static constexpr EnumEntry<lt::model::Channel> entries[] = {
        {lt::model::Channel::stable, "stable"},
        {lt::model::Channel::beta, "beta"},
        {lt::model::Channel::internal, "internal"}};
};

template <>
struct lt::json::Record<lt::model::AccountUser> {
    using T = lt::model::AccountUser;
    static constexpr std::string_view name = "AccountUser";
    static constexpr auto fields = std::tuple{
        required("id", &T::id),
        required("email", &T::email),
        null_when_absent("displayName", &T::display_name).with_array_default(),
        defaulted("role", &T::role),
    };
};

template <>
struct lt::json::Record<lt::model::Credentials> {
    using T = lt::model::Credentials;
    static constexpr std::string_view name = "Credentials";
    static constexpr auto fields = std::tuple{
        required("token", &T::token),
        required("user", &T::user),
    };
};

template <>
struct lt::json::Record<lt::model::LoginResponse> {
    using T = lt::model::LoginResponse;
    static constexpr std::string_view name = "LoginResponse";
    static constexpr auto fields = std::tuple{
        required("sessionToken", &T::session_token),
        required("user", &T::user),
    };
};

template <>
struct lt::json::Record<lt::model::FailureBody> {
    using T = lt::model::FailureBody;
    static constexpr std::string_view name = "FailureBody";
    static constexpr auto fields = std::tuple{
        required("code", &T::code),
        required("message", &T::message),
    };
};

template <>
struct lt::json::Record<lt::model::Failure> {
    using T = lt::model::Failure;
    static constexpr std::string_view name = "Failure";
    static constexpr auto fields = std::tuple{required("error", &T::error)};
};

template <>
struct lt::json::Record<lt::model::Me> {
    using T = lt::model::Me;
    static constexpr std::string_view name = "Me";
    static constexpr auto fields = std::tuple{
        required("user_id", &T::user_id),
        required("email", &T::email),
        null_when_absent("display_name", &T::display_name),
        required("staff", &T::staff),
    };
};

template <>
struct lt::json::Record<lt::Error> {
    static constexpr std::string_view name = "ApiError";
    static constexpr auto fields = std::tuple{
        required("code", &lt::Error::code),
        required("message", &lt::Error::message),
    };
};
