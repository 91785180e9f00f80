/*
 * Tests the client set-up: how a base URL is read from a variable, that each of the two variables
 * changes only its own base, and that requests reach a loopback server carrying the user agent and
 * targets header. ScopedEnv puts back a variable's earlier state when it is destroyed, so one case
 * never leaks into the next.
 */
#include "client/api/api_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "tests/support/loopback_server.h"

namespace lt::api {
namespace {

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
public:
    // Reads the old value before changing the variable. A variable that was unset leaves old_
    // empty, so the destructor unsets it instead of setting it to an empty string.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name passed in must outlive the object; the tests pass
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(EnvUrlOrDefault, BaseUrlTable) {
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    };
    // The default passed below ends in "//", so the unset case also shows that the default is
    // stripped. An empty or "///" value gives "" rather than the default, text that is not a URL
    // is kept, and a non-ASCII but valid UTF-8 host is kept.
    const Case cases[] = {
        {std::nullopt, "https://builtin.example"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080/base", "http://127.0.0.1:8080/base"},
        {"", ""},
        {"///", ""},
        {"not a url", "not a url"},
        {std::string("http://\xff\xfe"), "https://builtin.example"},  // not UTF-8
        {"https://h\xc3\xa9.example/", "https://h\xc3\xa9.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // Created inside the loop, so each case starts from the earlier state of the variable.
        ScopedEnv env("LOOMTIDE_TEST_URL", c.value);
        EXPECT_EQ(env_url_or_default("LOOMTIDE_TEST_URL", "https://builtin.example//"), c.expected);
    }
}

// Each block restores both variables when it ends, so the second block does not see the first
// block's values.
TEST(ApiClientFromEnv, EachVariableChangesOnlyItsBase) {
    {
        ScopedEnv api("LOOMTIDE_API_URL", "http://127.0.0.1:1/");
        ScopedEnv account("LOOMTIDE_ACCOUNT_URL", std::nullopt);
        ApiClient client = api_client_from_env();
        EXPECT_EQ(client.api_url, "http://127.0.0.1:1");
        EXPECT_EQ(client.account_url, builtin_account_url);
    }
    {
        ScopedEnv api("LOOMTIDE_API_URL", std::nullopt);
        ScopedEnv account("LOOMTIDE_ACCOUNT_URL", "http://127.0.0.1:2");
        ApiClient client = api_client_from_env();
        EXPECT_EQ(client.api_url, builtin_api_url);
        EXPECT_EQ(client.account_url, "http://127.0.0.1:2");
    }
}

// Both bases point at one server, so a GET on the API base and a POST on the account base are both
// recorded by the same handler.
TEST(BuildApiClient, EveryRequestCarriesUserAgentAndTargets) {
    test_support::LocalServer server;
    std::vector<std::pair<std::string, std::string>> seen;
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        seen.emplace_back(req.get_header_value("User-Agent"),
                          req.get_header_value("x-loomtide-targets"));
        res.set_content("{}", "application/json");
    };
    server.http().Get("/v1/me", record);
    server.http().Post("/api/v1/auth/login", record);
    server.start();

    ApiClient client = build_api_client(server.url(), server.url());
    // The connect time-out set in build_api_client can be read back through the client's options.
    EXPECT_EQ(client.http.options().connect_timeout, std::chrono::seconds(10));
    ASSERT_TRUE(client.http.send(http::HttpRequest::get(client.api_url + "/v1/me")).has_value());
    http::HttpRequest post = http::HttpRequest::post(client.account_url + "/api/v1/auth/login",
                                                     "{}", "application/json");
    ASSERT_TRUE(client.http.send(post).has_value());

    // Exactly two requests, one for each base, so both headers below are checked on both paths.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& [agent, targets] : seen) {
        EXPECT_EQ(agent, "loomtide/0.2.6");
        // The targets text lists the install-target enum's entries in their declared order.
        EXPECT_EQ(targets, "Applications,VST3,Components,CLAP,Support,OBS");
    }
}

}  // namespace
}  // namespace lt::api
