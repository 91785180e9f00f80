/*
 * Checks StartEnvironment against three starting cases: a variable absent, one the user set, and
 * one set to the empty string. Only the absent one takes the new value, and only it is unset by
 * take_back. Once take_back has cleared its list, a variable set again afterwards stays as it is.
 */
#include "desktop/start_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace lt::desktop {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = ::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(StartEnvironment, SetsOnlyWhatIsMissingAndTakesBackOnlyThat) {
    ::unsetenv("LT_START_ENV_ABSENT");
    ::setenv("LT_START_ENV_USERS", "theirs", 1);
    ::setenv("LT_START_ENV_EMPTY", "", 1);

    StartEnvironment start;
    start.set("LT_START_ENV_ABSENT", "ours");
    start.set("LT_START_ENV_USERS", "ours");
    // An empty value still counts as set, because getenv answers a non-null pointer for it.
    start.set("LT_START_ENV_EMPTY", "ours");
    EXPECT_EQ(variable("LT_START_ENV_ABSENT"), "ours");
    EXPECT_EQ(variable("LT_START_ENV_USERS"), "theirs");
    EXPECT_EQ(variable("LT_START_ENV_EMPTY"), "");

    start.take_back();
    EXPECT_EQ(variable("LT_START_ENV_ABSENT"), std::nullopt);
    EXPECT_EQ(variable("LT_START_ENV_USERS"), "theirs");
    EXPECT_EQ(variable("LT_START_ENV_EMPTY"), "");

    // A variable set again after the start belongs to someone else now.
    ::setenv("LT_START_ENV_ABSENT", "later", 1);
    // The first take_back emptied the list, so this call touches nothing and the later value
    // survives.
    start.take_back();
    EXPECT_EQ(variable("LT_START_ENV_ABSENT"), "later");

    ::unsetenv("LT_START_ENV_ABSENT");
    ::unsetenv("LT_START_ENV_USERS");
    ::unsetenv("LT_START_ENV_EMPTY");
}

}  // namespace
}  // namespace lt::desktop
