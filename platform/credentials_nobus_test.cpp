#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/credentials.h"

namespace lt::platform {
namespace {

TEST(SecretServiceStore, FailsWithTheStoreTextWhenNoServiceRuns) {
    // Point the session bus at a socket nobody listens on; there must be no silent fallback.
    auto dir = std::filesystem::temp_directory_path() / "lt-no-bus";
    std::string address = "unix:path=" + (dir / "missing-socket").string();
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);
    unsetenv("DISPLAY");

    auto store = make_secret_service_store();
    auto written = store->write("com.example.credential-test", "credentials", "secret");
    ASSERT_FALSE(written.has_value());
    EXPECT_FALSE(written.error().text.empty());

    auto read = store->read("com.example.credential-test", "credentials");
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().text.empty());

    EXPECT_FALSE(store->remove("com.example.credential-test", "credentials").has_value());
}

}  // namespace
}  // namespace lt::platform
