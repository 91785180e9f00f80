/*
 * Tests browser sign-in: the token and challenge formats, device labels, percent-encoding, and the
 * attempt's life cycle. The fixture uses a manual clock, so expiry can be stepped through second
 * by second, and a fake host that records each opened URL or fails on demand. URLs are read back
 * from the host, and their query values are compared with what check_pending_sign_in returns.
 */
#include "client/api/browser_signin.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "client/api/log_targets.h"
#include "core/hash.h"
#include "tests/support/fake_app_host.h"

namespace lt::api {
namespace {

using namespace std::chrono_literals;

// Accepts only the Base64 URL alphabet without padding.
bool url_safe(const std::string& text) {
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

// The query value of `key` in `url`, still encoded.
std::string query_value(const std::string& url, const std::string& key) {
    // Takes the first "key=" anywhere in the URL, which is enough for the fixed parameter names
    // used here.
    auto at = url.find(key + "=");
    if (at == std::string::npos)
        return {};
    at += key.size() + 1;
    // When no '&' follows, find returns npos and substr takes the rest of the URL.
    return url.substr(at, url.find('&', at) - at);
}

TEST(RandomToken, FortyThreeUrlSafeCharactersAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto token = random_token();
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(token->size(), 43u);
        EXPECT_TRUE(url_safe(*token)) << *token;
        seen.insert(*token);
    }
    // Twenty draws give twenty distinct tokens.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(Challenge, IsUnpaddedUrlSafeBase64OfSha256) {
    // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
    EXPECT_EQ(challenge_of("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
    auto verifier = random_token();
    ASSERT_TRUE(verifier.has_value());
    const std::string challenge = challenge_of(*verifier);
    // A random verifier gives a 43-character URL-safe challenge, matching the fixed case above.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_TRUE(url_safe(challenge));
}

TEST(DeviceLabel, Rules) {
    struct Case {
        std::optional<std::string> name;
        std::string label;
    };
    const Case cases[] = {
        {"Studio-PC.local", "Studio-PC"},
        {"  Studio-PC  ", "Studio-PC"},
        {"Studio-PC .local", "Studio-PC"},
        // White space is any Unicode white space, before and after removing ".local".
        {"\u3000Studio-PC\u00a0.local\u2003", "Studio-PC"},
        {"\u00a0\u0085", "Windows PC"},
        {".local", "Windows PC"},
        {"x.LOCAL", "x.LOCAL"},
        {"", "Windows PC"},
        {std::nullopt, "Windows PC"},
        {std::string(100, 'a'), std::string(80, 'a')},
        // 80 characters, not 80 bytes: "é" is two bytes.
        {std::string(50, 'a') +
             [] {
                 std::string s;
                 for (int i = 0; i < 40; ++i) s += "\xc3\xa9";
                 return s;
             }(),
         std::string(50, 'a') +
             [] {
                 std::string s;
                 for (int i = 0; i < 30; ++i) s += "\xc3\xa9";
                 return s;
             }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("<none>"));
        EXPECT_EQ(device_label(c.name), c.label);
    }
    // Only checks that the label for this computer is never empty, since its actual name is not
    // known here.
    EXPECT_FALSE(device_name().empty());
}

TEST(PercentEncode, Table) {
    EXPECT_EQ(percent_encode(""), "");
    EXPECT_EQ(percent_encode("a b"), "a%20b");
    EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(percent_encode("A-z.0_9~"), "A-z.0_9~");
    EXPECT_EQ(percent_encode("a/b?c=d&e"), "a%2Fb%3Fc%3Dd%26e");
}

// The API base on port 1 is never contacted, because these tests only open URLs through the fake
// host.
class BrowserSignInTest : public testing::Test {
protected:
    ManualClock clock_;
    BrowserSignIn pending_{clock_};
    test::FakeAppHost host_;
    ApiClient client_ = build_api_client("http://127.0.0.1:1", "https://account.example");
};

TEST_F(BrowserSignInTest, StartOpensTheAuthorizePageAndKeepsTheAttempt) {
    ASSERT_TRUE(start_browser_sign_in(host_, client_, pending_).has_value());
    ASSERT_EQ(host_.opened().size(), 1u);
    const std::string url = host_.opened()[0];
    // rfind with position 0 returns 0 only when the URL starts with the given prefix.
    EXPECT_EQ(url.rfind("https://account.example/loomtide/authorize?state=", 0), 0u) << url;

    const std::string state = query_value(url, "state");
    const std::string challenge = query_value(url, "challenge");
    // The device label in the URL is the encoded form of device_name().
    EXPECT_EQ(query_value(url, "device"), percent_encode(device_name()));
    EXPECT_EQ(state.size(), 43u);

    auto verifier = check_pending_sign_in(pending_, state);
    ASSERT_TRUE(verifier.has_value());
    // Shows that the challenge sent to the site was made from the verifier that is kept.
    EXPECT_EQ(challenge_of(*verifier), challenge);
    // State and verifier are drawn separately, so the verifier never appears in the URL.
    EXPECT_NE(*verifier, state);
}

TEST_F(BrowserSignInTest, AttemptLivesExactly900Seconds) {
    ASSERT_TRUE(start_browser_sign_in(host_, client_, pending_).has_value());
    const std::string state = query_value(host_.opened()[0], "state");
    // Exactly at the lifetime the attempt is still answered.
    clock_.advance(900s);
    EXPECT_TRUE(check_pending_sign_in(pending_, state).has_value());
    // One more second passes the lifetime, so the next check removes the attempt.
    clock_.advance(1s);
    auto late = check_pending_sign_in(pending_, state);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().code, "no_browser_sign_in");
    EXPECT_EQ(late.error().message,
              "No browser sign-in is waiting. Choose Sign in with your browser again.");
    // Removed, not just refused: winding the clock back does not revive it.
    EXPECT_FALSE(pending_.attempt().with([](auto& a) { return a.has_value(); }));
}

TEST_F(BrowserSignInTest, ANewStartReplacesTheOldAttempt) {
    ASSERT_TRUE(start_browser_sign_in(host_, client_, pending_).has_value());
    ASSERT_TRUE(start_browser_sign_in(host_, client_, pending_).has_value());
    const std::string first = query_value(host_.opened()[0], "state");
    const std::string second = query_value(host_.opened()[1], "state");

    // The first start's state no longer matches, because the second start replaced the attempt.
    auto wrong = check_pending_sign_in(pending_, first);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), (ApiError{"wrong_browser_sign_in",
                                       "That sign-in was started somewhere else. "
                                       "Choose Sign in with your browser again."}));
    // A wrong state leaves the attempt pending; so does a check without a state.
    EXPECT_TRUE(check_pending_sign_in(pending_, second).has_value());
    // A check without a state skips the state comparison and succeeds while the attempt is alive.
    EXPECT_TRUE(check_pending_sign_in(pending_).has_value());
    clear_pending_sign_in(pending_);
    // After clearing, every check fails with the same code as an expired attempt.
    EXPECT_EQ(check_pending_sign_in(pending_).error().code, "no_browser_sign_in");
}

TEST_F(BrowserSignInTest, BrowserFailureKeepsTheAttemptAndLogs) {
    log::CapturingSink log;
    // Makes the fake host's next open fail with this text.
    host_.open_error = "no browser is installed";
    auto started = start_browser_sign_in(host_, client_, pending_);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), (ApiError{"browser", "no browser is installed"}));
    // The warning is logged through log_command_failure under the UI log target.
    EXPECT_EQ(log.lines(log::Level::warn),
              std::vector<std::string>{"client_lib::ui: opening the browser to sign in failed: "
                                       "browser: no browser is installed"});
    // Opening the browser failed, yet the attempt is still pending, so a pasted code can finish
    // it.
    EXPECT_TRUE(check_pending_sign_in(pending_).has_value());
}

TEST_F(BrowserSignInTest, OpenWebPage) {
    auto bad = open_web_page(host_, client_, "dashboard");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), (ApiError{"invalid_path", "path must start with '/'"}));
    // An empty path fails the same check as one without a leading '/'.
    EXPECT_FALSE(open_web_page(host_, client_, "").has_value());
    // Neither rejected path reached the host.
    EXPECT_TRUE(host_.opened().empty());

    ASSERT_TRUE(open_web_page(host_, client_, "/dashboard").has_value());
    ASSERT_EQ(host_.opened().size(), 1u);
    // The path is joined straight onto the account base, giving a single '/'.
    EXPECT_EQ(host_.opened()[0], "https://account.example/dashboard");

    host_.open_error = "no browser is installed";
    EXPECT_EQ(open_web_page(host_, client_, "/register").error().code, "browser");
}

}  // namespace
}  // namespace lt::api
