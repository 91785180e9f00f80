/*
 * Builds and formats ApiError values, each a code and a message, and logs failed commands as
 * warnings of the form "what failed: code: message".
 */
#include "client/api/error.h"

#include <fmt/format.h>

#include <utility>

#include "client/api/log_targets.h"
#include "core/fs.h"

namespace lt::api {

ApiError new_api_error(std::string_view code, std::string_view message) {
    return ApiError{std::string(code), std::string(message)};
}

ApiError new_api_error(std::string_view code, const char* message) {
    return ApiError{std::string(code), std::string(message)};
}

ApiError new_api_error(std::string_view code, std::string&& message) {
    return ApiError{std::string(code), std::move(message)};
}

// For example, {"browser", "no browser is installed"} becomes "browser: no browser is installed".
std::string to_text(const ApiError& error) {
    return fmt::format("{}: {}", error.code, error.message);
}

ApiError keychain_error(platform::CredentialError error) {
    return new_api_error("keychain", fmt::format("secure storage error: {}", error.text));
}

ApiError api_error_from_io(const std::error_code& error) {
    return io_error(error);
}

// Returns the same error, so a caller can log it and pass it on in one step.
const ApiError& log_command_failure(std::string_view what, const ApiError& error) {
    LT_LOG_WARN(log_target_ui, "{} failed: {}", what, to_text(error));
    return error;
}

}  // namespace lt::api
