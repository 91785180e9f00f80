/*
 * Drives sign-in against the development server started on a free port for each test. The
 * fixture's helpers post a password login or fill the browser authorize form, then call
 * finish_sign_in or exchange_sign_in_code. The tests check the stored credentials, update-check
 * wake-ups, the server's request record and captured log lines. Browser sign-in tests share one
 * pending attempt driven by a manual clock, so advancing the clock ages that attempt. The last
 * test uses a bare local server to send answers the development server never gives.
 */
#include "client/api/account.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "client/api/log_targets.h"
#include "client/api/release.h"
#include "client/api/session.h"
#include "client/api/signin_link.h"
#include "tests/support/fake_app_host.h"
#include "tests/support/loopback_server.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/sample_server.h"
#include "tools/devserver/devserver.h"

namespace lt::api {
namespace {

using namespace std::chrono_literals;
using test_support::MemoryCredentialStore;

// The development server on a free port, with the sample accounts and products, and the
// launcher's side of a sign-in wired to it.
class SignInTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_support::start_sample_server(server_));
        // The release server and the account site are the same server here. The offline test
        // replaces the first URL with a refused one.
        client_ = std::make_unique<ApiClient>(build_api_client(server_->url(), server_->url()));
    }
    void TearDown() override {
        if (server_)  // SetUp may have failed before it existed
            server_->stop();
    }

    std::vector<std::string> warnings() const { return messages_at(log::Level::warn); }
    std::vector<std::string> infos() const { return messages_at(log::Level::info); }
    // Keeps the captured records of one level in the order they were logged.
    std::vector<std::string> messages_at(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : log_.records())
            if (r.level == level)
                out.push_back(r.message);
        return out;
    }

    // Dereferences client_ on each call, so a test that replaces client_ gets the new client in
    // every context built afterwards.
    SignInServices context() { return SignInServices{*client_, store_, update_check_}; }

    Result<model::Me> password_sign_in(const std::string& email, const std::string& password) {
        // Email and password are pasted into the JSON as they are, so they must not contain quotes
        // or backslashes.
        std::string body =
            R"({"client":"launcher","email":")" + email + R"(","password":")" + password + R"("})";
        // Follows the same path as exchange_sign_in_code (read the reply, then finish the
        // sign-in), but without its logging.
        auto reply = read_account_reply(client_->http.exchange(http::HttpRequest::post(
            client_->account_url + "/api/v1/auth/login", body, "application/json")));
        if (!reply)
            return fail(reply.error());
        auto ctx = context();
        return finish_sign_in(ctx, std::move(*reply));
    }

    // Counted from what the server recorded as each request came in, before it answered: a
    // count taken after the answer arrived already holds that request.
    int requests_to(const std::string& path) const {
        const auto all = server_->state().requests();
        return static_cast<int>(std::count_if(
            all.begin(), all.end(), [&](const std::string& r) { return r.ends_with(" " + path); }));
    }

    // Signs in on the authorize page the way a user would in the browser; gives the
    // loomtide://auth link's code and state.
    std::pair<std::string, std::string> authorize_in_browser(const std::string& url,
                                                             const std::string& password) {
        httplib::Client browser("127.0.0.1", server_->port());
        // Reposts the opened URL's query parameters as the form. If the URL has no '?', npos + 1
        // wraps to 0 and the whole URL is parsed as the query.
        const std::string query = url.substr(url.find('?') + 1);
        httplib::Params form;
        httplib::detail::parse_query_text(query, form);
        form.emplace("email", "ada@example.com");
        form.emplace("password", password);
        auto page = browser.Post("/loomtide/authorize", form);
        // An empty pair means no code; callers test `.first.empty()`.
        if (!page || page->status != 200)
            return {};
        std::smatch m;
        // The page writes the link HTML-escaped, hence `&amp;` between the captured code and
        // state.
        if (!std::regex_search(
                page->body, m,
                std::regex("loomtide://auth\\?code=([A-Za-z0-9_-]+)&amp;state=([A-Za-z0-9_-]+)")))
            return {};
        return {m[1], m[2]};
    }

    std::unique_ptr<devserver::DevServer> server_;
    std::unique_ptr<ApiClient> client_;
    MemoryCredentialStore store_;
    Notify update_check_;
    ManualClock clock_;
    // clock_ is declared before pending_, so it is constructed before the attempt that keeps a
    // reference to it.
    BrowserSignIn pending_{clock_};
    test::FakeAppHost host_;
    log::CapturingSink log_;
};

TEST_F(SignInTest, PasswordSignInStoresTheSessionAndAsksWhoItIs) {
    auto me = password_sign_in("ada@example.com", "tidepool");
    ASSERT_TRUE(me.has_value()) << me.error().message;
    EXPECT_EQ(me->user_id, "u-1001");
    EXPECT_EQ(me->display_name, "Ada");
    EXPECT_FALSE(me->staff);
    EXPECT_TRUE(update_check_.try_take());
    // try_take consumes the wake-up, so a second false shows notify ran exactly once.
    EXPECT_FALSE(update_check_.try_take());  // one wake-up
    EXPECT_EQ(requests_to("/v1/me"), 1);

    auto stored = load_credentials(store_);
    // The outer result says the store could be read; the inner optional says a session is in it.
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ((*stored)->user.email, "ada@example.com");
}

TEST_F(SignInTest, CatalogueAndInstallAnswersForTheSignedInAccount) {
    ASSERT_TRUE(password_sign_in("ada@example.com", "tidepool").has_value());

    auto products = fetch_products(*client_, store_);
    ASSERT_TRUE(products.has_value()) << products.error().message;
    std::map<std::string, bool> owned;
    for (const auto& product : *products) owned[product.slug] = product.owned;
    // These ownership flags come from the sample accounts and products the server was started
    // with.
    EXPECT_EQ(
        owned,
        (std::map<std::string, bool>{
            {"brinefold", true}, {"kelpline", true}, {"shoalmere", false}, {"tidewell", true}}));

    auto install = fetch_install_info(*client_, store_, "tidewell", model::Channel::beta, 8s);
    ASSERT_TRUE(install.has_value()) << install.error().message;
    EXPECT_EQ(install->version, "1.1.0");
    EXPECT_EQ(install->channel, model::Channel::beta);
    EXPECT_EQ(install->chunk_base_url, server_->url() + "/chunks/");
    EXPECT_FALSE(install->manifest.files.empty());

    const std::vector<InstallQuery> queries = {
        {"tidewell", model::Channel::stable}, {"brinefold", model::Channel::stable},
        {"kelpline", model::Channel::beta},   {"shoalmere", model::Channel::stable},
        {"tidewell", model::Channel::beta},
    };
    std::map<std::string, std::string> outcome;
    // Each answer maps to its version or its error code. Per-product errors such as not_found and
    // not_owned come back inside the batch rather than failing it.
    for (const auto& [query, answer] : fetch_install_batch(*client_, store_, queries))
        outcome[query.slug + "/" + std::string(json::spelling(query.channel))] =
            answer ? answer->version : answer.error().code;
    EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"brinefold/stable", "2.3.1"},
                                                           {"kelpline/beta", "not_found"},
                                                           {"shoalmere/stable", "not_owned"},
                                                           {"tidewell/beta", "1.1.0"},
                                                           {"tidewell/stable", "1.0.0"}}));
    // None of those errors ended the session.
    EXPECT_TRUE(load_credentials(store_).value().has_value());
}

TEST_F(SignInTest, WrongPasswordPassesTheSitesErrorOn) {
    auto me = password_sign_in("ada@example.com", "wrong");
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error(),
              (ApiError{"invalid_credentials", "That e-mail and password don't match."}));
    // The login failed before finish_sign_in, so nothing is stored and the update check is never
    // woken.
    EXPECT_FALSE(load_credentials(store_).value().has_value());
    EXPECT_FALSE(update_check_.try_take());
}

// The session the site opened can't be kept here (no keyring, a locked one): it is ended at the
// site too, or it would stay open there with nothing here to end it.
TEST_F(SignInTest, KeychainRefusingWritesFailsBeforeAskingTheReleaseServer) {
    // The login is made directly, so the site session exists (checked just below) before
    // finish_sign_in meets the failing write.
    store_.fail_with(MemoryCredentialStore::Op::write, "collection is locked");
    auto reply = read_account_reply(client_->http.exchange(http::HttpRequest::post(
        client_->account_url + "/api/v1/auth/login",
        R"({"client":"launcher","email":"ada@example.com","password":"tidepool"})",
        "application/json")));
    ASSERT_TRUE(reply.has_value());
    const std::string token = reply->session_token;
    ASSERT_NE(server_->state().session_account(token), nullptr);
    auto ctx = context();
    auto me = finish_sign_in(ctx, std::move(*reply));
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error(), (ApiError{"keychain", "secure storage error: collection is locked"}));
    // The site no longer knows the token. The single logout request and the absence of any /v1/me
    // request show the sign-in stopped right after the failed store.
    EXPECT_EQ(server_->state().session_account(token), nullptr);
    EXPECT_EQ(requests_to("/api/v1/auth/logout"), 1);
    EXPECT_EQ(requests_to("/v1/me"), 0);
    EXPECT_FALSE(update_check_.try_take());
    ASSERT_EQ(warnings().size(), 1u);
    // The single warning reads as the step, "failed:", then the error's code and message.
    EXPECT_EQ(warnings()[0],
              "saving the session to the keychain failed: keychain: secure storage "
              "error: collection is locked");
}

// A keyring that answers the write without keeping the session (its password prompt dismissed)
// fails the sign-in there and then, never a "signed in" whose next job finds no session.
TEST_F(SignInTest, ASessionTheKeyringDidntKeepFailsTheSignIn) {
    // Write and remove report success, but read always finds nothing. The sign-in still fails as a
    // keychain error before any /v1/me request, so the lost session is caught while storing.
    class Forgetting final : public platform::CredentialStore {
    public:
        platform::CredentialResult<std::optional<std::string>> read(std::string_view,
                                                                    std::string_view) override {
            return std::optional<std::string>{};
        }
        platform::CredentialResult<void> write(std::string_view, std::string_view,
                                               std::string_view) override {
            return {};
        }
        platform::CredentialResult<void> remove(std::string_view, std::string_view) override {
            return {};
        }
    } forgetting;
    auto reply = read_account_reply(client_->http.exchange(http::HttpRequest::post(
        client_->account_url + "/api/v1/auth/login",
        R"({"client":"launcher","email":"ada@example.com","password":"tidepool"})",
        "application/json")));
    ASSERT_TRUE(reply.has_value());
    const std::string token = reply->session_token;
    SignInServices ctx{*client_, forgetting, update_check_};
    auto me = finish_sign_in(ctx, std::move(*reply));
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error().code, "keychain");
    EXPECT_EQ(me.error().message,
              "secure storage error: the keyring didn't keep the session (was its password "
              "prompt dismissed?); sign in again and let the keyring save it");
    EXPECT_EQ(server_->state().session_account(token), nullptr);
    EXPECT_EQ(requests_to("/v1/me"), 0);
}

TEST_F(SignInTest, ReleaseServerRejectingTheNewSessionSignsOut) {
    // The release server now refuses sessions, so fetch_me answers unauthorized and finish_sign_in
    // passes that on instead of falling back.
    server_->state().reject_sessions(true);
    auto me = password_sign_in("ada@example.com", "tidepool");
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error().code, "unauthorized");
    EXPECT_FALSE(load_credentials(store_).value().has_value());
}

TEST_F(SignInTest, OfflineReleaseServerFallsBackToTheAccountRecord) {
    // The account site answers; the release server is unreachable.
    client_ =
        std::make_unique<ApiClient>(build_api_client(test_support::refused_url(), server_->url()));
    auto me = password_sign_in("staff@example.com", "undertow");
    ASSERT_TRUE(me.has_value()) << me.error().message;
    EXPECT_EQ(me->user_id, "u-1002");
    EXPECT_EQ(me->email, "staff@example.com");
    // The account record for this user carries no display name, and its role makes it staff.
    EXPECT_FALSE(me->display_name.has_value());
    EXPECT_TRUE(me->staff);
    EXPECT_TRUE(load_credentials(store_).value().has_value());
}

TEST(MeFromAccountUser, StaffOnlyForTheExactRoleAdmin) {
    // Each role is paired with the staff flag it must give. The spelling must match "admin"
    // exactly, in case and with no spaces.
    for (const auto& [role, staff] : std::vector<std::pair<std::string, bool>>{{"admin", true},
                                                                               {"Admin", false},
                                                                               {"ADMIN", false},
                                                                               {"admin ", false},
                                                                               {"customer", false},
                                                                               {"", false}}) {
        model::Credentials credentials;
        credentials.token = "t";
        credentials.user.id = "u";
        credentials.user.email = "e@example.com";
        credentials.user.role = role;
        credentials.user.display_name = "Name";
        model::Me me = me_from_account_user(credentials);
        EXPECT_EQ(me.staff, staff) << role;
        EXPECT_EQ(me.user_id, "u");
        EXPECT_EQ(me.display_name, "Name");
    }
}

TEST_F(SignInTest, BrowserSignInThroughTheLink) {
    ASSERT_TRUE(start_browser_sign_in(host_, *client_, pending_).has_value());
    ASSERT_EQ(host_.opened().size(), 1u);
    httplib::Client browser("127.0.0.1", server_->port());
    // Cuts the server base from the opened URL, leaving the path and query for the request below.
    const std::string path = host_.opened()[0].substr(server_->url().size());
    auto form = browser.Get(path.c_str());
    ASSERT_TRUE(form && form->status == 200);

    // A wrong password on the page hands nothing back.
    EXPECT_TRUE(authorize_in_browser(host_.opened()[0], "wrong").first.empty());
    auto [code, state] = authorize_in_browser(host_.opened()[0], "tidepool");
    ASSERT_FALSE(code.empty());

    auto ctx = context();
    // The work is posted to the host, so run_posted must run before the emitted event can be
    // checked.
    browser_sign_in_from_link(host_, ctx, pending_, code, state);
    host_.run_posted();
    ASSERT_EQ(host_.emitted().size(), 1u);
    EXPECT_EQ(host_.emitted()[0].first, "browser-sign-in");
    EXPECT_EQ(host_.emitted()[0].second,
              R"({"status":"signed_in","user":{"user_id":"u-1001","email":"ada@example.com",)"
              R"("display_name":"Ada","staff":false}})");
    // A successful link clears the pending attempt, so a later check finds none.
    EXPECT_EQ(check_pending_sign_in(pending_).error().code, "no_browser_sign_in");
    EXPECT_TRUE(load_credentials(store_).value().has_value());
    const auto signed_in = infos();
    EXPECT_NE(std::find(signed_in.begin(), signed_in.end(),
                        "signed in with the browser as ada@example.com (role user)"),
              signed_in.end());

    // The code is good for one exchange only.
    ASSERT_TRUE(start_browser_sign_in(host_, *client_, pending_).has_value());
    auto verifier = check_pending_sign_in(pending_);
    ASSERT_TRUE(verifier.has_value());
    auto again = exchange_sign_in_code(ctx, code, *verifier);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, "invalid_code");
}

TEST_F(SignInTest, PastedCodeFinishesTheAttempt) {
    ASSERT_TRUE(start_browser_sign_in(host_, *client_, pending_).has_value());
    auto [code, state] = authorize_in_browser(host_.opened()[0], "tidepool");
    ASSERT_FALSE(code.empty());
    // This test accepts 900 seconds after the start, while the expiry test rejects 901; the limit
    // lies between them.
    clock_.advance(900s);  // still in time

    // A pasted code carries no state: only the pending attempt's verifier is checked.
    auto verifier = check_pending_sign_in(pending_);
    ASSERT_TRUE(verifier.has_value());
    auto ctx = context();
    auto me = exchange_sign_in_code(ctx, code, *verifier);
    ASSERT_TRUE(me.has_value()) << me.error().message;
    // exchange_sign_in_code never touches the pending attempt, so a pasted code's caller clears
    // it.
    clear_pending_sign_in(pending_);
    EXPECT_EQ(me->email, "ada@example.com");
    EXPECT_TRUE(update_check_.try_take());
    EXPECT_EQ(check_pending_sign_in(pending_).error().code, "no_browser_sign_in");
}

TEST_F(SignInTest, MismatchedOrExpiredLinksFailAndKeepOrDropTheAttempt) {
    ASSERT_TRUE(start_browser_sign_in(host_, *client_, pending_).has_value());
    auto [code, state] = authorize_in_browser(host_.opened()[0], "tidepool");
    ASSERT_FALSE(code.empty());
    auto ctx = context();

    // A link from another attempt.
    browser_sign_in_from_link(host_, ctx, pending_, code, std::string(43, 'A'));
    host_.run_posted();
    ASSERT_EQ(host_.emitted().size(), 1u);
    EXPECT_EQ(host_.emitted()[0].second,
              R"({"status":"failed","code":"wrong_browser_sign_in","message":"That sign-in was )"
              R"(started somewhere else. Choose Sign in with your browser again."})");
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0], "browser sign-in from a link failed (wrong_browser_sign_in)");
    EXPECT_TRUE(check_pending_sign_in(pending_).has_value());
    EXPECT_EQ(requests_to("/api/v1/auth/launcher/exchange"), 0);

    // The right link, too late.
    clock_.advance(901s);
    browser_sign_in_from_link(host_, ctx, pending_, code, state);
    host_.run_posted();
    ASSERT_EQ(host_.emitted().size(), 2u);
    EXPECT_NE(host_.emitted()[1].second.find(R"("code":"no_browser_sign_in")"), std::string::npos);
    EXPECT_FALSE(load_credentials(store_).value().has_value());
}

TEST_F(SignInTest, ExchangeWithAWrongVerifierKeepsTheAttempt) {
    ASSERT_TRUE(start_browser_sign_in(host_, *client_, pending_).has_value());
    auto [code, state] = authorize_in_browser(host_.opened()[0], "tidepool");
    ASSERT_FALSE(code.empty());
    auto ctx = context();
    // The site refuses the wrong verifier. The warning names only the code because the site wrote
    // the error, and the attempt still matches its state.
    auto me = exchange_sign_in_code(ctx, code, std::string(43, 'v'));
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error(),
              (ApiError{"invalid_code", "That sign-in code has expired or was already used."}));
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0], "browser sign-in failed: invalid_code");
    EXPECT_TRUE(check_pending_sign_in(pending_, state).has_value());
}

// Account-site answers the development server never gives.
TEST(ReadAccountReply, UnexpectedAnswers) {
    test_support::LocalServer site;
    int status = 0;
    std::string body, type;
    // The handler reads status, body and type by reference, so each case sets them before its
    // request.
    site.http().Post("/api/v1/auth/launcher/exchange",
                     [&](const httplib::Request&, httplib::Response& res) {
                         res.status = status;
                         res.set_content(body, type);
                     });
    site.start();
    ApiClient client = build_api_client(site.url(), site.url());
    MemoryCredentialStore store;
    Notify update_check;
    SignInServices ctx{client, store, update_check};

    struct Case {
        int status;
        std::string body, type;
        ApiError expected;
    };
    // HTML on 502 and an error body missing its message both end in the generic text; a complete
    // error body is passed on unchanged.
    const Case cases[] = {
        {502,
         "<html>Bad Gateway</html>",
         "text/html",
         {"http", "unexpected response from the account server: 502 Bad Gateway"}},
        {401,
         R"({"error":{"code":"expired","message":"Code expired."}})",
         "application/json",
         {"expired", "Code expired."}},
        {400,
         R"({"error":{"code":"x"}})",
         "application/json",
         {"http", "unexpected response from the account server: 400 Bad Request"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        status = c.status;
        body = c.body;
        type = c.type;
        auto me = exchange_sign_in_code(ctx, "code-code-code-code", "verifier");
        ASSERT_FALSE(me.has_value());
        EXPECT_EQ(me.error(), c.expected);
    }

    status = 200;
    // A 2xx body that parse_login_response can't read becomes a decode error. It stops before
    // anything is stored.
    body = R"({"session_token":"t","user":{"id":"u","email":"e"}})";
    type = "application/json";
    auto me = exchange_sign_in_code(ctx, "code-code-code-code", "verifier");
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error().code, "http");
    // rfind at position 0 tests for a prefix.
    EXPECT_EQ(me.error().message.rfind("error decoding response body: ", 0), 0u);
    EXPECT_FALSE(load_credentials(store).value().has_value());

    // The connection is refused, so no status arrives and read_account_reply reports a network
    // error.
    auto refused = read_account_reply(client.http.exchange(
        http::HttpRequest::post(test_support::refused_url() + "/x", "{}", "application/json")));
    EXPECT_EQ(refused.error(), (ApiError{"network", "couldn't reach the Loomtide servers"}));
}

}  // namespace
}  // namespace lt::api
