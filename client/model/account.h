#pragma once

// What the account site and the release server say about the user, and the stored session.
// Keys are compared byte for byte: "displayName" belongs to the account site's records,
// "display_name" to the release server's.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace lt::model {

/// The account as the account site describes it.
struct AccountUser {
    std::string id;
    std::string email;
    std::optional<std::string> display_name;  // "displayName"
    std::string role;                         // "admin" marks a staff account
    bool operator==(const AccountUser&) const = default;
};

/// The stored session: the secret text of the credential-store entry.
struct Credentials {
    std::string token;
    AccountUser user;
    bool operator==(const Credentials&) const = default;
};

/// The account site's answer to a successful sign-in.
struct LoginResponse {
    std::string session_token;  // "sessionToken"
    AccountUser user;
    bool operator==(const LoginResponse&) const = default;
};

struct FailureBody {
    std::string code;
    std::string message;
    bool operator==(const FailureBody&) const = default;
};

/// The account site's answer to a refused sign-in.
struct Failure {
    FailureBody error;
    bool operator==(const Failure&) const = default;
};

/// The release server's user record; also the signed-in user shown by the front-end.
struct Me {
    std::string user_id;
    std::string email;
    std::optional<std::string> display_name;
    bool staff = false;
    bool operator==(const Me&) const = default;
};

/// The release server's body for a refused request.
struct ErrorBody {
    std::string code;
    std::string message;
    bool operator==(const ErrorBody&) const = default;
};

// Each reader takes a whole body as its document: only white space may follow the value.
[[nodiscard]] Result<Me> parse_me(std::string_view body);
[[nodiscard]] Result<LoginResponse> parse_login_response(std::string_view body);
[[nodiscard]] Result<Failure> parse_failure(std::string_view body);
/// The error with the body's code and message.
[[nodiscard]] Result<Error> parse_api_error(std::string_view body);
/// Reads the stored session; a text that does not read counts as no session for the caller.
[[nodiscard]] Result<Credentials> deserialize_credentials(std::string_view secret);

void serialize_me(std::string& out, const Me& me);
/// The whole secret text of the stored session: {"token":...,"user":{...}}.
void serialize_credentials(std::string& out, const Credentials& credentials);

}  // namespace lt::model

namespace lt::json {

template <>
struct Record<model::AccountUser> {
    using T = model::AccountUser;
    static constexpr std::string_view name = "AccountUser";
    static constexpr auto fields =
        std::tuple{required("id", &T::id), required("email", &T::email),
                   null_when_absent("displayName", &T::display_name).with_array_default(),
                   defaulted("role", &T::role)};
};

template <>
struct Record<model::Credentials> {
    using T = model::Credentials;
    static constexpr std::string_view name = "Credentials";
    static constexpr auto fields =
        std::tuple{required("token", &T::token), required("user", &T::user)};
};

template <>
struct Record<model::LoginResponse> {
    using T = model::LoginResponse;
    static constexpr std::string_view name = "LoginResponse";
    static constexpr auto fields =
        std::tuple{required("sessionToken", &T::session_token), required("user", &T::user)};
};

template <>
struct Record<model::FailureBody> {
    using T = model::FailureBody;
    static constexpr std::string_view name = "FailureBody";
    static constexpr auto fields =
        std::tuple{required("code", &T::code), required("message", &T::message)};
};

template <>
struct Record<model::Failure> {
    using T = model::Failure;
    static constexpr std::string_view name = "Failure";
    static constexpr auto fields = std::tuple{required("error", &T::error)};
};

template <>
struct Record<model::Me> {
    using T = model::Me;
    static constexpr std::string_view name = "Me";
    static constexpr auto fields = std::tuple{
        required("user_id", &T::user_id), required("email", &T::email),
        null_when_absent("display_name", &T::display_name), required("staff", &T::staff)};
};

template <>
struct Record<model::ErrorBody> {
    using T = model::ErrorBody;
    static constexpr std::string_view name = "ApiError";
    static constexpr auto fields =
        std::tuple{required("code", &T::code), required("message", &T::message)};
};

}  // namespace lt::json
