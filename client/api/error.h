#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "client/http/http.h"
#include "core/result.h"
#include "platform/credentials.h"

namespace lt::api {

/// The error record every command answers with and the release server sends: {code, message}.
/// The code is a snake_case word compared byte for byte; the message is for the user.
///
/// Codes of this module:
///   network       couldn't reach the servers (connection failure or any time-out)
///   http          any other HTTP failure, an unexpected status, an undecodable body
///   unauthorized  no stored session, or the release server rejected it
///   keychain      the credential store failed
///   cancelled     the request's stop token was set ("paused")
///   random, browser, invalid_path, no_browser_sign_in, wrong_browser_sign_in: browser sign-in
using ApiError = lt::Error;

inline constexpr std::string_view signed_out_message = "you're signed out";

ApiError new_api_error(std::string_view code, std::string_view message);
ApiError new_api_error(std::string_view code, const char* message);
/// Takes an already formatted message without copying it.
ApiError new_api_error(std::string_view code, std::string&& message);

/// "code: message", the form used in log lines.
std::string to_text(const ApiError& error);

/// {keychain, "secure storage error: " + the store's text}.
ApiError keychain_error(platform::CredentialError error);

/// {io, the error's own text}.
ApiError api_error_from_io(const std::error_code& error);

/// Writes the warning "{what} failed: {code}: {message}" to client_lib::ui and gives the record
/// back unchanged.
const ApiError& log_command_failure(std::string_view what, const ApiError& error);

}  // namespace lt::api
