#include "client/api/error.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/api/log_internal.h"

namespace lt::api {
namespace {

TEST(ApiError, TextFormAndConstructors) {
    EXPECT_EQ(to_text(new_api_error("busy", "wait for the current download to finish first")),
              "busy: wait for the current download to finish first");
    std::string formatted = "Quit Ableton first";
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
    struct Line {
        LogLevel level;
        std::string target, text;
    };
    std::vector<Line> lines;
    set_log_sink([&](LogLevel level, std::string_view target, const std::string& text) {
        lines.push_back({level, std::string(target), text});
    });
    const ApiError error{"browser", "no handler for https URLs"};
    const ApiError& back = log_command_failure("opening the website", error);
    set_log_sink({});
    EXPECT_EQ(&back, &error);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::warn);
    EXPECT_EQ(lines[0].target, "client_lib::ui");
    EXPECT_EQ(lines[0].text, "opening the website failed: browser: no handler for https URLs");
}

}  // namespace
}  // namespace lt::api
