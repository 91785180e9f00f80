/*
 * Checks the error helpers by what they produce: the "code: message" text form, the overload that
 * takes a moved string, the keychain and io conversions, and that log_command_failure writes
 * exactly one warning and hands back the very record it was given.
 */
#include "client/api/error.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/api/log_targets.h"

namespace lt::api {
namespace {

TEST(ApiError, TextFormAndConstructors) {
    EXPECT_EQ(to_text(new_api_error("busy", "wait for the current download to finish first")),
              "busy: wait for the current download to finish first");
    std::string formatted = "Quit Ableton first";
    // The rvalue overload must build the same record as the view overloads do.
    ApiError moved = new_api_error("daw_running", std::move(formatted));
    EXPECT_EQ(moved, (ApiError{"daw_running", "Quit Ableton first"}));
}

TEST(ApiErrorConversions, KeychainAndIo) {
    ApiError keychain = keychain_error({"Cannot create an item in a locked collection"});
    EXPECT_EQ(keychain.code, "keychain");
    EXPECT_EQ(keychain.message,
              "secure storage error: Cannot create an item in a locked collection");

    ApiError io = api_error_from_io(std::make_error_code(std::errc::no_space_on_device));
    EXPECT_EQ(io.code, "io");
    EXPECT_EQ(io.message, std::make_error_code(std::errc::no_space_on_device).message());
}

TEST(LogCommandFailure, WritesOneWarningAndReturnsTheRecord) {
    log::CapturingSink log;
    const ApiError error{"browser", "no handler for https URLs"};
    const ApiError& back = log_command_failure("opening the website", error);
    // Comparing addresses proves the record comes back by reference rather than as a copy.
    EXPECT_EQ(&back, &error);
    EXPECT_EQ(log.lines(log::Level::warn),
              std::vector<std::string>{"client_lib::ui: opening the website failed: browser: "
                                       "no handler for https URLs"});
    EXPECT_EQ(log.records().size(), 1u);
}

}  // namespace
}  // namespace lt::api
