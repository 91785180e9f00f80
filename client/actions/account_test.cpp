/*
 * Exercises the account actions against the development server and its sample accounts: password
 * sign-in, pasted browser codes, sign-out, the current-user check, and forgetting the library
 * state of a signed-out account. The AccountCommands fixture starts that server with a hook that
 * records each request's path and body. It builds an API client and AccountServices over an
 * in-memory credential store, and `use` rebuilds both when a test points the API or account
 * address at another server. Tests read what was sent through bodies_for, what was stored through
 * stored(), and what was logged under the client_lib targets through lines(). The final test runs
 * on the library fixture.
 */
#include "client/actions/account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "client/api/session.h"
#include "client/library/catalogue.h"
#include "client/library/queue.h"
#include "client/library/test_support.h"
#include "core/log.h"
#include "core/text.h"
#include "tests/support/fake_app_host.h"
#include "tests/support/loopback_server.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/sample_server.h"
#include "tools/devserver/devserver.h"

namespace lt::actions {
namespace {

using namespace std::chrono_literals;
using test_support::MemoryCredentialStore;

// The text as a JSON string's inside.
std::string json_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Only a quote or a backslash gets a backslash in front, so `a"b` becomes `a\"b`; every
        // other character passes through unchanged.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// The development server with its sample accounts, and the commands wired to it the way the
// launcher wires them.
class AccountCommands : public testing::Test {
protected:
    void SetUp() override {
        // The hook runs on the server's threads after each answer, so bodies_ is guarded by
        // mutex_. Each entry is the path, one space, then the raw body.
        ASSERT_TRUE(test_support::start_sample_server(server_, [this](const httplib::Request& req) {
            std::scoped_lock lock(mutex_);
            bodies_.push_back(req.path + " " + req.body);
        }));
        // Both the API and the account address start as the sample server; tests that redirect or
        // break one side call use again.
        use(server_->url(), server_->url());
    }
    void TearDown() override {
        if (server_)  // SetUp may have failed before it existed
            server_->stop();
    }

    // Rebuilds the client and the services over the same store, pending browser attempt, update
    // notifier and forget counter. Stored credentials and a waiting browser attempt therefore
    // survive a switch of server.
    void use(const std::string& api, const std::string& account) {
        client_ = std::make_unique<api::ApiClient>(api::build_api_client(api, account));
        context_ = std::make_unique<AccountServices>(AccountServices{
            {*client_, store_, update_check_}, pending_, [this] { ++forgotten_; }, 500ms});
    }

    // The server's own request list has entries such as "POST /api/v1/auth/logout". It counts
    // requests even before the hook has recorded their bodies.
    std::vector<std::string> requests() const { return server_->state().requests(); }
    // The bodies sent to `path`. The server's logger runs just after it answered, so this waits
    // (briefly) until the requests the server has seen are all there.
    std::vector<std::string> bodies_for(const std::string& path) {
        // Counts the requests to `path` that the server has already seen; the loop below waits
        // until at least that many bodies are recorded.
        const auto seen = [&] {
            auto all = requests();
            return std::count_if(all.begin(), all.end(),
                                 [&](const std::string& r) { return r.ends_with(" " + path); });
        }();
        for (int i = 0;; ++i) {
            std::vector<std::string> out;
            {
                std::scoped_lock lock(mutex_);
                // Entries are matched on the "path " prefix, which is then cut off, so only the
                // body is returned.
                for (const auto& line : bodies_)
                    if (line.rfind(path + " ", 0) == 0)
                        out.push_back(line.substr(path.size() + 1));
            }
            // Returns as soon as every seen request has its body. Otherwise it gives up after 500
            // rounds of 10ms, about five seconds, and returns whatever is there.
            if (static_cast<std::ptrdiff_t>(out.size()) >= seen || i == 500)
                return out;
            std::this_thread::sleep_for(10ms);
        }
    }
    // Only records whose target starts with client_lib count. Each is rendered as "target:
    // message", so tests compare whole lines.
    std::vector<std::string> lines(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : log_.records())
            if (r.level == level && std::string_view(r.target).rfind("client_lib", 0) == 0)
                out.push_back(std::string(r.target) + ": " + r.message);
        return out;
    }
    // An empty optional means no credentials are stored.
    std::optional<model::Credentials> stored() { return api::load_credentials(store_).value(); }

    // Signs in the sample account, then clears the log so later assertions see only what follows.
    void sign_in_ada() {
        auto me = login(*context_, "ada@example.com", "tidepool");
        ASSERT_TRUE(me.has_value()) << me.error().message;
        log_.clear();
    }

    // Starts a browser sign-in and signs in on the account site's page as the user would;
    // gives the code the page shows for pasting.
    std::string code_from_browser() {
        // Records the attempt in pending_ and opens the account site's authorize URL through the
        // fake host; the last opened URL is read back below.
        EXPECT_TRUE(api::start_browser_sign_in(host_, *client_, pending_).has_value());
        const std::string url = host_.opened().back();
        httplib::Params form;
        // The query after '?' becomes the form, so the attempt's parameters go back together with
        // the sample credentials, as a browser post would send them.
        httplib::detail::parse_query_text(url.substr(url.find('?') + 1), form);
        form.emplace("email", "ada@example.com");
        form.emplace("password", "tidepool");
        httplib::Client browser("127.0.0.1", server_->port());
        auto page = browser.Post("/loomtide/authorize", form);
        std::smatch m;
        std::string body = page ? page->body : "";
        // The code is the text of the first <code id="code"> element. Without a page or a match
        // the expectation fails and m[1] is an empty string.
        EXPECT_TRUE(std::regex_search(body, m, std::regex(R"(<code id="code">([^<]+)</code>)")));
        return m[1];
    }

    std::unique_ptr<devserver::DevServer> server_;
    std::unique_ptr<api::ApiClient> client_;
    std::unique_ptr<AccountServices> context_;
    MemoryCredentialStore store_;
    Notify update_check_;
    ManualClock clock_;
    // The pending attempt reads its time from clock_, so tests move time with advance instead of
    // sleeping. clock_ is declared earlier, so it is built before pending_.
    api::BrowserSignIn pending_{clock_};
    test::FakeAppHost host_;
    // Counts calls of the forget callback passed in use.
    int forgotten_ = 0;
    log::CapturingSink log_;
    // Guards bodies_, which the server's threads append to.
    std::mutex mutex_;
    std::vector<std::string> bodies_;
};

TEST_F(AccountCommands, PasswordSignInTrimsTheEmailButNeverThePassword) {
    // Blanks, a tab and a newline around the email are trimmed before sending, as the exact body
    // below shows.
    auto me = login(*context_, " \t ada@example.com\n", "tidepool");
    ASSERT_TRUE(me.has_value()) << me.error().message;
    EXPECT_EQ(me->email, "ada@example.com");
    EXPECT_EQ(bodies_for("/api/v1/auth/login"),
              std::vector<std::string>{
                  R"({"client":"launcher","email":"ada@example.com","password":"tidepool"})"});
    ASSERT_TRUE(stored().has_value());
    EXPECT_EQ(stored()->user.email, "ada@example.com");
    // A successful sign-in has already notified update_check_, so waiting zero time reports
    // notified.
    EXPECT_EQ(update_check_.wait_for(0ms), Wake::notified);
    EXPECT_EQ(lines(log::Level::info)[0],
              "client_lib::account: signed in as ada@example.com (role user)");

    // Blanks around the password are part of it: the site refuses, nothing is stored.
    ASSERT_TRUE(logout(*context_).has_value());
    log_.clear();
    // The email's trailing blank is still trimmed, while the password goes out with its blanks and
    // the site refuses it.
    auto refused = login(*context_, "ada@example.com ", " tidepool ");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "invalid_credentials");
    EXPECT_EQ(bodies_for("/api/v1/auth/login").back(),
              R"({"client":"launcher","email":"ada@example.com","password":" tidepool "})");
    EXPECT_FALSE(stored().has_value());
    // The site's own words may repeat what it was sent: only its code is logged.
    EXPECT_EQ(lines(log::Level::warn),
              std::vector<std::string>{"client_lib::account: sign-in failed for ada@example.com: "
                                       "invalid_credentials"});
}

TEST_F(AccountCommands, PasswordSignInWithTheSiteUnreachable) {
    // The API address stays reachable and only the account address refuses connections, which is
    // enough to fail sign-in with a network error.
    use(server_->url(), test_support::refused_url());
    auto me = login(*context_, " ada@example.com", "tidepool");
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error().code, "network");
    EXPECT_EQ(me.error().message, "couldn't reach the Loomtide servers");
    // Unlike a refusal by the site, a network failure is logged with its message as well as its
    // code.
    EXPECT_EQ(lines(log::Level::warn),
              std::vector<std::string>{"client_lib::account: sign-in failed for ada@example.com: "
                                       "network: couldn't reach the Loomtide servers"});
    EXPECT_FALSE(stored().has_value());
}

// The configured servers answer every request with a redirect to the real account site and
// release server on another port: no password, sign-in code or session token reaches it.
TEST_F(AccountCommands, SecretsNeverFollowARedirectToAnotherServer) {
    // front answers as both configured servers. Each handler redirects to the same path on the
    // real sample server, with the status given.
    test_support::LocalServer front;
    const std::string real = server_->url();
    auto away = [real](int status) {
        return [real, status](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect(real + req.path, status);
        };
    };
    front.http().Post("/api/v1/auth/login", away(307));
    front.http().Post("/api/v1/auth/launcher/exchange", away(308));
    front.http().Post("/api/v1/auth/logout", away(307));
    front.http().Get("/v1/me", away(302));
    front.start();
    // Every refused redirect yields this same error, whether the status is 302, 307 or 308.
    const Error refused{"http",
                        "error following redirect: the server sent a request that carries "
                        "sign-in details on to another address"};

    use(front.url(), front.url());
    // Requests are counted on the real server, so an unchanged count proves the redirected request
    // was never made.
    const std::size_t before_login = requests().size();
    auto me = login(*context_, "ada@example.com", "tidepool");
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error(), refused);
    EXPECT_EQ(requests().size(), before_login);
    EXPECT_FALSE(stored().has_value());

    // A pasted code and its verifier.
    use(real, real);
    // The code is fetched through the real server, which leaves pending_ holding the attempt
    // before the switch to front.
    const std::string code = code_from_browser();
    use(front.url(), front.url());
    const std::size_t before_exchange = requests().size();
    auto exchanged = finish_browser_sign_in(*context_, code);
    ASSERT_FALSE(exchanged.has_value());
    EXPECT_EQ(exchanged.error(), refused);
    EXPECT_EQ(requests().size(), before_exchange);

    // The session token.
    use(real, real);
    sign_in_ada();
    use(front.url(), front.url());
    const std::size_t before_session = requests().size();
    auto current = current_user(*context_);
    ASSERT_TRUE(current.has_value());
    // A refused redirect on the current-user check counts as offline, so the stored account is
    // still returned.
    ASSERT_TRUE(current->has_value()) << "offline: the stored account stands";
    // Sign-out still succeeds and deletes the stored credentials, though its request never reaches
    // the real server.
    ASSERT_TRUE(logout(*context_).has_value());
    EXPECT_EQ(requests().size(), before_session);
    EXPECT_FALSE(stored().has_value());
}

// An account site that repeats what it was sent in its error message: the user sees the
// message, the log (and so the diagnostics report) only its code.
TEST_F(AccountCommands, TheSitesOwnWordsNeverReachTheLog) {
    test_support::LocalServer site;
    // Answers 400 with the request body placed inside the error message, escaped so the answer
    // stays valid JSON.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.status = 400;
        res.set_content(R"({"error":{"code":"bad_request","message":"can't use )" +
                            json_escaped(req.body) + R"("}})",
                        "application/json");
    };
    site.http().Post("/api/v1/auth/login", echo);
    site.http().Post("/api/v1/auth/launcher/exchange", echo);
    site.start();
    // The code is taken from the real server so that an attempt is pending; then both addresses
    // switch to the echoing site.
    use(server_->url(), server_->url());
    const std::string code = code_from_browser();
    use(site.url(), site.url());

    auto me = login(*context_, "ada@example.com", "correct horse battery");
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error().code, "bad_request");
    // The message shown to the user does contain the password; the assertions below check that it
    // stays out of the log.
    EXPECT_NE(me.error().message.find("correct horse battery"), std::string::npos);
    auto exchanged = finish_browser_sign_in(*context_, code);
    ASSERT_FALSE(exchanged.has_value());
    EXPECT_NE(exchanged.error().message.find(code), std::string::npos);

    // Both warnings carry only bad_request, neither the password nor the pasted code.
    EXPECT_EQ(lines(log::Level::warn),
              (std::vector<std::string>{
                  "client_lib::account: sign-in failed for ada@example.com: bad_request",
                  "client_lib::account: browser sign-in failed: bad_request"}));
}

// The account site's answers carry a session and a user, a few hundred bytes: one larger than
// 64 KiB fails the sign-in instead of being held, error pages included.
TEST_F(AccountCommands, AccountAnswersAreCappedAtWhatTheyCarry) {
    const std::size_t cap = client_->limits.account;
    // 64u << 10 is 65536 bytes, the figure named in the over-cap message.
    EXPECT_EQ(cap, 64u << 10);
    const std::string login_answer =
        R"({"sessionToken":"tok-9","user":{"id":"u-9","email":"ada@example.com",)"
        R"("displayName":null,"role":"member"}})";
    const std::string me_answer =
        R"({"user_id":"u-9","email":"ada@example.com","display_name":null,"staff":false})";
    int status = 200;
    std::size_t size = 0;
    // Pads the text with trailing spaces up to `size` bytes and leaves longer text alone. For a
    // size of 65537 and a 150-byte answer, it adds 65387 spaces.
    auto padded = [&](const std::string& text) {
        return text + std::string(size > text.size() ? size - text.size() : 0, ' ');
    };
    test_support::LocalServer site;
    site.http().Post("/api/v1/auth/login", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(padded(status == 200 ? login_answer : "<html>down</html>"),
                        "application/json");
    });
    site.http().Post("/api/v1/auth/logout",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    site.http().Get("/v1/me", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(padded(me_answer), "application/json");
    });
    site.start();
    use(site.url(), site.url());
    const std::string over_cap =
        "error reading response body: the response body is larger than 65536 bytes";

    struct Case {
        const char* what;
        int status;
        std::size_t size;
        Error expected;  // code only when it succeeded
    };
    // At exactly the cap the answer is read, and one byte more fails. A 502 page over the cap
    // reports its status rather than its size.
    const Case cases[] = {
        {"at the cap", 200, cap, {"ok", ""}},
        {"over the cap", 200, cap + 1, {"http", over_cap}},
        {"an error page over the cap",
         502,
         cap + 1,
         {"http", "unexpected response from the account server: 502 Bad Gateway"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        status = c.status;
        size = c.size;
        // Each case starts signed out, so a failure shows as nothing stored.
        ASSERT_TRUE(logout(*context_).has_value());
        auto me = login(*context_, "ada@example.com", "tidepool");
        if (c.expected.code == "ok") {
            ASSERT_TRUE(me.has_value()) << me.error().message;
            EXPECT_EQ(me->user_id, "u-9");
            EXPECT_TRUE(stored().has_value());
        } else {
            ASSERT_FALSE(me.has_value());
            EXPECT_EQ(me.error(), c.expected);
            EXPECT_FALSE(stored().has_value());
        }
    }

    // The current user over its cap: the release server counts as unreachable, and the stored
    // account stands.
    status = 200;
    size = 0;
    ASSERT_TRUE(login(*context_, "ada@example.com", "tidepool").has_value());
    // The login above read an unpadded answer; from here only the /v1/me answer exceeds the cap.
    size = cap + 1;
    log_.clear();
    auto current = current_user(*context_);
    ASSERT_TRUE(current.has_value());
    ASSERT_TRUE(current->has_value());
    EXPECT_EQ((*current)->user_id, "u-9");
    // The oversized answer becomes the offline reason, logged under the commands target.
    EXPECT_EQ(lines(log::Level::info),
              std::vector<std::string>{"client_lib::commands: signed in as ada@example.com "
                                       "(offline: http: " +
                                       over_cap + ")"});
}

TEST_F(AccountCommands, PastedCodeShapeIsCheckedBeforeAnythingIsSent) {
    const std::string ok16(16, 'A');
    const std::string ok128 = std::string(127, 'z') + "9";
    struct Case {
        std::string code;
        bool sent;
    };
    // Accepted codes are 16 to 128 characters of letters, digits, '-' and '_', after surrounding
    // whitespace is trimmed. These are refused without a request: 15 or 129 characters, '.', '=',
    // an inner space, a non-ASCII letter, and empty text.
    const Case cases[] = {
        {std::string(15, 'A'), false},
        {ok16, true},
        {ok128, true},
        {std::string(129, 'a'), false},
        {"abcdefgh-_ijklmnop", true},
        {"abcdefgh.ijklmnop", false},
        {"abcdefgh=ijklmnop", false},
        {"abcdefgh ijklmnop", false},
        {"abcdefghéijklmnop", false},
        {"\n  " + ok16 + " \r\n", true},
        {"", false},
    };
    // A single attempt is started for all the cases; the check at the end of each pass shows that
    // no failure consumes it.
    ASSERT_TRUE(api::start_browser_sign_in(host_, *client_, pending_).has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Comparing the body count before and after shows whether this case sent anything.
        const auto before = bodies_for("/api/v1/auth/launcher/exchange").size();
        auto me = finish_browser_sign_in(*context_, c.code);
        ASSERT_FALSE(me.has_value());
        const auto sent = bodies_for("/api/v1/auth/launcher/exchange");
        if (c.sent) {
            // The site does not know the code; its own answer comes back.
            EXPECT_EQ(me.error().code, "invalid_code");
            EXPECT_EQ(me.error().message, "That sign-in code has expired or was already used.");
            ASSERT_EQ(sent.size(), before + 1);
            // The sent body holds the trimmed code, so the newline and blanks around ok16 never
            // reach the site.
            EXPECT_NE(sent.back().find(R"({"code":")" + std::string(trim_white(c.code)) + "\""),
                      std::string::npos);
        } else {
            EXPECT_EQ(me.error().code, "invalid_code");
            EXPECT_EQ(me.error().message,
                      "That isn't a sign-in code. Copy it again from the browser.");
            EXPECT_EQ(sent.size(), before);
        }
        // Neither kind of failure drops the waiting attempt.
        EXPECT_TRUE(pending_.attempt().with([](const auto& a) { return a.has_value(); }));
    }
}

TEST_F(AccountCommands, PastedCodeWrongThenRightThenUsedAgain) {
    const std::string code = code_from_browser();
    ASSERT_FALSE(code.empty());

    // A well-formed but wrong code is refused by the site and leaves the attempt waiting for the
    // right one.
    auto wrong = finish_browser_sign_in(*context_, "wrongwrongwrongwrong");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().code, "invalid_code");
    EXPECT_FALSE(stored().has_value());

    // Advancing by exactly the lifetime keeps the attempt; the expiry test adds one more
    // millisecond to end it.
    clock_.advance(api::sign_in_lifetime);  // still inside its lifetime
    // Whitespace around the pasted code is trimmed before the exchange.
    auto me = finish_browser_sign_in(*context_, "  " + code + "\n");
    ASSERT_TRUE(me.has_value()) << me.error().message;
    EXPECT_EQ(me->email, "ada@example.com");
    EXPECT_TRUE(stored().has_value());
    // A successful exchange clears the pending attempt.
    EXPECT_FALSE(pending_.attempt().with([](const auto& a) { return a.has_value(); }));

    // The attempt was used up.
    auto again = finish_browser_sign_in(*context_, code);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, "no_browser_sign_in");

    // A new attempt with the used code: the site refuses it.
    ASSERT_TRUE(api::start_browser_sign_in(host_, *client_, pending_).has_value());
    auto used = finish_browser_sign_in(*context_, code);
    ASSERT_FALSE(used.has_value());
    EXPECT_EQ(used.error().code, "invalid_code");
    EXPECT_EQ(used.error().message, "That sign-in code has expired or was already used.");
}

TEST_F(AccountCommands, PastedCodeAfterTheAttemptExpired) {
    const std::string code = code_from_browser();
    // One millisecond past the lifetime ends the attempt, so the code is refused locally and
    // nothing is sent.
    clock_.advance(api::sign_in_lifetime + 1ms);
    auto me = finish_browser_sign_in(*context_, code);
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error().code, "no_browser_sign_in");
    EXPECT_EQ(me.error().message,
              "No browser sign-in is waiting. Choose Sign in with your browser again.");
    EXPECT_TRUE(bodies_for("/api/v1/auth/launcher/exchange").empty());
    EXPECT_FALSE(stored().has_value());
}

TEST_F(AccountCommands, SignOutOnline) {
    sign_in_ada();
    const std::string token = stored()->token;
    ASSERT_TRUE(logout(*context_).has_value());
    EXPECT_EQ(lines(log::Level::info),
              std::vector<std::string>{"client_lib::account: signed out ada@example.com"});
    // The server no longer knows the token, so the logout request ended the session on the site.
    EXPECT_EQ(server_->state().session_account(token), nullptr);
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(forgotten_, 1);
    // Logout is the last request the server saw.
    EXPECT_EQ(requests().back(), "POST /api/v1/auth/logout");
}

TEST_F(AccountCommands, SignOutStillSignsOutWhenTheSiteFails) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string line;
    };
    // silent accepts connections but never answers, and its case is logged as unreachable like a
    // refused connection.
    test_support::SilentListener silent;
    const std::string refused = test_support::refused_url();
    // Unreachable and silent sites both sign out locally. A 500 answer still counts as signed out,
    // with the status in the line.
    const Case cases[] = {
        {"unreachable", [&] { use(server_->url(), refused); },
         "signed out ada@example.com locally (website unreachable: "},
        {"silent", [&] { use(server_->url(), silent.url()); },
         "signed out ada@example.com locally (website unreachable: "},
        {"500", [&] { server_->state().force_status("/api/v1/auth/logout", 500); },
         "signed out ada@example.com (the website answered 500 Internal Server Error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use(server_->url(), server_->url());
        server_->state().force_status("/api/v1/auth/logout", 0);
        sign_in_ada();
        forgotten_ = 0;
        c.arrange();
        ASSERT_TRUE(logout(*context_).has_value());
        auto info = lines(log::Level::info);
        ASSERT_EQ(info.size(), 1u);
        // Only the start of the line is fixed. The unreachable cases go on with a reason, which
        // must not contain a URL.
        EXPECT_EQ(info[0].rfind("client_lib::account: " + c.line, 0), 0u) << info[0];
        EXPECT_EQ(info[0].find("http://"), std::string::npos) << "no URL in the line";
        EXPECT_FALSE(stored().has_value());
        EXPECT_EQ(forgotten_, 1);
    }
}

TEST_F(AccountCommands, SignOutWithoutASessionOrWithTheStoreFailing) {
    // With nothing stored, sign-out sends nothing and logs nothing, yet the forget callback still
    // runs once.
    ASSERT_TRUE(logout(*context_).has_value());
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(lines(log::Level::info).empty());
    EXPECT_EQ(forgotten_, 1);

    sign_in_ada();
    forgotten_ = 0;
    // A failing delete makes sign-out fail with a keychain error, after the account has already
    // been forgotten.
    store_.fail_with(MemoryCredentialStore::Op::remove, "locked");
    auto deleting = logout(*context_);
    ASSERT_FALSE(deleting.has_value());
    EXPECT_EQ(deleting.error().code, "keychain");
    EXPECT_EQ(forgotten_, 1);  // forgotten all the same
    EXPECT_EQ(lines(log::Level::warn),
              std::vector<std::string>{
                  "client_lib::ui: sign-out failed: keychain: secure storage error: locked"});

    log_.clear();
    forgotten_ = 0;
    const auto asked = requests().size();
    // A failing read stops sign-out before it forgets the account or sends anything.
    store_.fail_with(MemoryCredentialStore::Op::read, "locked");
    auto reading = logout(*context_);
    ASSERT_FALSE(reading.has_value());
    EXPECT_EQ(reading.error().code, "keychain");
    EXPECT_EQ(forgotten_, 0);
    EXPECT_EQ(requests().size(), asked);
}

TEST_F(AccountCommands, CurrentUserOnlineOfflineAndRevoked) {
    auto nobody = current_user(*context_);
    ASSERT_TRUE(nobody.has_value());
    EXPECT_FALSE(nobody->has_value());
    EXPECT_EQ(lines(log::Level::info),
              std::vector<std::string>{"client_lib::commands: not signed in"});

    // The staff flag is later taken from this sign-in's stored role when the check is offline.
    auto staff = login(*context_, "staff@example.com", "undertow");
    ASSERT_TRUE(staff.has_value());
    log_.clear();
    auto online = current_user(*context_);
    ASSERT_TRUE(online.has_value() && online->has_value());
    EXPECT_EQ((*online)->email, "staff@example.com");
    EXPECT_TRUE((*online)->staff);
    EXPECT_EQ(lines(log::Level::info),
              std::vector<std::string>{
                  "client_lib::commands: signed in as staff@example.com (stored session)"});

    // Offline, refused or silent: the stored user answers, staff from the stored role.
    test_support::SilentListener silent;
    // A refused and a silent API address both give the offline answer from the stored credentials,
    // while the account address stays the real server.
    for (const std::string& api : {test_support::refused_url(), silent.url()}) {
        SCOPED_TRACE(api);
        use(api, server_->url());
        log_.clear();
        auto offline = current_user(*context_);
        ASSERT_TRUE(offline.has_value() && offline->has_value());
        // This id comes from the store, since the API server was not reached.
        EXPECT_EQ((*offline)->user_id, "u-1002");
        EXPECT_EQ((*offline)->email, "staff@example.com");
        EXPECT_TRUE((*offline)->staff);
        EXPECT_EQ(lines(log::Level::info),
                  std::vector<std::string>{"client_lib::commands: signed in as staff@example.com "
                                           "(offline: network: couldn't reach the Loomtide "
                                           "servers)"});
        EXPECT_TRUE(stored().has_value());
    }

    use(server_->url(), server_->url());
    // The server now rejects every session, so the check signs out and deletes the stored
    // credentials.
    server_->state().reject_sessions(true);
    log_.clear();
    auto revoked = current_user(*context_);
    ASSERT_TRUE(revoked.has_value());
    EXPECT_FALSE(revoked->has_value());
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(lines(log::Level::info).back(),
              "client_lib::commands: the stored session for staff@example.com has ended; "
              "signed out");
    // The next check finds nothing stored and reports not signed in.
    log_.clear();
    ASSERT_TRUE(current_user(*context_).has_value());
    EXPECT_EQ(lines(log::Level::info),
              std::vector<std::string>{"client_lib::commands: not signed in"});
}

TEST_F(AccountCommands, CurrentUserWhenTheStoreFails) {
    sign_in_ada();
    // Revoked, but the deletion fails: the keychain error makes it an offline answer.
    server_->state().reject_sessions(true);
    store_.fail_with(MemoryCredentialStore::Op::remove, "locked");
    auto offline = current_user(*context_);
    ASSERT_TRUE(offline.has_value() && offline->has_value());
    EXPECT_EQ((*offline)->email, "ada@example.com");

    // A failing read is the case where current_user itself returns an error instead of an answer.
    store_.fail_with(MemoryCredentialStore::Op::read, "locked");
    auto failed = current_user(*context_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "keychain");
    EXPECT_EQ(lines(log::Level::warn).back(),
              "client_lib::ui: reading the stored session failed: keychain: secure storage "
              "error: locked");
}

TEST_F(AccountCommands, SignInFromALinkShowsTheWindowThenTellsThePage) {
    // Both arguments are 16 characters long. With no browser attempt pending, the task ends by
    // reporting no_browser_sign_in to the page.
    start_sign_in_from_link(host_, *context_, std::string(16, 'c'), std::string(16, 's'));
    EXPECT_TRUE(host_.take_calls().empty()) << "the sign-in runs as a task of its own";
    // Runs the queued task, which shows the window first and then emits the result event.
    host_.run_all();
    EXPECT_EQ(
        host_.take_calls(),
        (std::vector<std::string>{
            "show", R"(emit browser-sign-in {"status":"failed","code":"no_browser_sign_in",)"
                    R"("message":"No browser sign-in is waiting. Choose Sign in with your browser )"
                    R"(again."})"}));
}

using SignOutOfTheLibrary = library::testing::LibraryFixture;

// What the account saw goes with it; its queued jobs stop, said in one line and one snapshot.
TEST_F(SignOutOfTheLibrary, ForgetsTheCatalogueAndStopsTheQueuedJobsSayingSoOnce) {
    // Records the events that forget_account sends to the host.
    library::testing::RecordingHost events;
    // The catalogue is replaced under the library's current account generation, so the forget
    // below has something to clear.
    ASSERT_TRUE(library::replace_catalogue(library, library.account_generation(),
                                           {library::testing::catalogue_product("kelp", "Kelp")}));
    forget_account(events.host(), library);
    EXPECT_TRUE(library::catalogue_copy(library).empty());
    EXPECT_TRUE(events.take().empty()) << "nothing was queued: nothing to show";

    // With two queued jobs, the second forget stops both: one log line names the slugs in queue
    // order, and one library event is sent.
    for (const char* slug : {"waiting", "launch"}) {
        library::Job job;
        job.slug = slug;
        library::enqueue_job(library, std::move(job));
    }
    log.take();
    forget_account(events.host(), library);
    EXPECT_EQ(events.names(), std::vector<std::string>{"library"});
    EXPECT_EQ(log.take(), std::vector<std::string>{"INFO library: stopped the queued jobs of "
                                                   "waiting, launch: you signed out"});
    // The stopped row keeps stopped_by_sign_out as its error.
    EXPECT_EQ(download_rows(library).at("waiting").error, library::stopped_by_sign_out);
}

}  // namespace
}  // namespace lt::actions
