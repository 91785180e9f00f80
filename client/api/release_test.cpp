/*
 * Runs the release requests against a loopback HTTP server and an in-memory credential store. The
 * fixture counts handled requests through the server's logger, captures log records, and offers
 * sign_in and signed_in to set and inspect the stored session; each test registers its handlers
 * before start(). The tests cover the request form and headers, the mapping of statuses and bodies
 * to errors and whether the session survives, network failures and time-outs, per-kind body caps,
 * and the install batch's concurrency limit and per-answer share.
 */
#include "client/api/release.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>

#include "client/api/log_targets.h"
#include "client/api/session.h"
#include "core/json/codec.h"
#include "tests/support/loopback_server.h"
#include "tests/support/memory_credentials.h"

namespace lt::api {
namespace {

using namespace std::chrono_literals;
using test_support::LocalServer;
using test_support::MemoryCredentialStore;

// Reads as a valid Me record with display_name null, so fetch_me succeeds on it.
constexpr const char* me_body =
    R"({"user_id":"u1","email":"ana@example.com","display_name":null,"staff":false})";

// A valid install answer for `slug` whose text is `size` bytes (blanks after the object).
std::string install_body(const std::string& slug, std::size_t size = 0) {
    model::Install install;
    install.slug = slug;
    install.name = slug;
    install.version = "1.0.0";
    install.manifest.format = 1;
    std::string text = json::to_json(install).value();
    // Padding with spaces keeps the JSON valid while reaching an exact byte size for the cap
    // tests.
    if (text.size() < size)
        text.append(size - text.size(), ' ');
    return text;
}

std::string padded(std::string text, std::size_t size) {
    // Callers pass a size no smaller than the text, which is then filled with blanks to exactly
    // that size.
    text.append(size - text.size(), ' ');
    return text;
}

class ReleaseTest : public testing::Test {
protected:
    void SetUp() override {
        // The logger runs once per handled request, so requests_ tells whether anything reached
        // the server.
        server_.http().set_logger(
            [this](const httplib::Request&, const httplib::Response&) { ++requests_; });
    }
    void TearDown() override { server_.stop(); }

    void sign_in() {
        model::Credentials credentials;
        credentials.token = "tok-1";
        credentials.user.id = "u1";
        credentials.user.email = "ana@example.com";
        // An ASSERT here returns only from this helper, so a failed store shows as a test failure
        // while the caller carries on.
        ASSERT_TRUE(store_credentials(store_, credentials).has_value());
    }
    bool signed_in() { return load_credentials(store_).value().has_value(); }

    // Serves `status` and `body` for /v1/me.
    void answer_me(int status, std::string body, std::string type = "application/json") {
        server_.http().Get("/v1/me", [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, type);
        });
    }

    ApiClient client() { return build_api_client(server_.url(), server_.url()); }

    LocalServer server_;
    MemoryCredentialStore store_;
    std::atomic<int> requests_ = 0;
    log::CapturingSink log_;
};

TEST_F(ReleaseTest, NoSessionSendsNothing) {
    server_.start();
    auto products = release_get(client(), store_, products_path(), 1 << 20);
    ASSERT_FALSE(products.has_value());
    EXPECT_EQ(products.error(), (ApiError{"unauthorized", "you're signed out"}));
    // Nothing reached the server, and no sign-out warning is logged because nothing was rejected.
    EXPECT_EQ(requests_, 0);
    EXPECT_TRUE(log_.lines(log::Level::warn).empty());
}

TEST_F(ReleaseTest, SessionStoreFailureSendsNothing) {
    server_.start();
    // A failing read of the store surfaces as the keychain error, and again nothing is sent.
    store_.fail_with(MemoryCredentialStore::Op::read, "no Secret Service");
    auto me = fetch_me(client(), store_);
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error(), (ApiError{"keychain", "secure storage error: no Secret Service"}));
    EXPECT_EQ(requests_, 0);
}

TEST_F(ReleaseTest, InstallRequestFormAndHeaders) {
    // The handler records what the server received and answers 404, so only the request's form
    // matters.
    std::string target, auth, agent, targets;
    server_.http().Get(R"(/v1/products/(.+)/install)", [&](const httplib::Request& req,
                                                           httplib::Response& res) {
        target = req.target;
        auth = req.get_header_value("Authorization");
        agent = req.get_header_value("User-Agent");
        targets = req.get_header_value("x-loomtide-targets");
        // The 404 carries a full {code, message}, so the error is the server's own record and not
        // a generic http one.
        res.status = 404;
        res.set_content(R"({"code":"not_found","message":"no beta build"})", "application/json");
    });
    server_.start();
    sign_in();

    auto answer =
        release_get(client(), store_, install_info_path("example", model::Channel::beta), 1 << 20);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), (ApiError{"not_found", "no beta build"}));
    EXPECT_EQ(target, "/v1/products/example/install?platform=windows&channel=beta&arch=x86_64");
    EXPECT_EQ(auth, "Bearer tok-1");
    EXPECT_EQ(agent, "loomtide/0.2.6");
    EXPECT_EQ(targets, "Applications,VST3,Components,CLAP,Support,OBS");

    // A slug is one path segment, whatever it holds.
    (void)release_get(client(), store_, install_info_path("a b/../c", model::Channel::stable),
                      1 << 20);
    // The blank, slashes and dots of the slug are encoded, so the server sees one segment and the
    // .. is not taken as a parent step.
    EXPECT_EQ(target,
              "/v1/products/a%20b%2F..%2Fc/install?platform=windows&channel=stable&arch=x86_64");
}

TEST_F(ReleaseTest, ErrorMapping) {
    struct Case {
        int status;
        std::string body;
        ApiError expected;
        bool session_kept;
    };
    // Each case gives a status and body, the error fetch_me must return and whether the session
    // survives. Only an unauthorized outcome signs out: the 401 with a forbidden body keeps the
    // session, and the only_code body lacks a message, so it falls back to the status text. An
    // extra field does not stop the body from reading as the server's record.
    const Case cases[] = {
        {503,
         R"({"code":"maintenance","message":"back soon","extra":1})",
         {"maintenance", "back soon"},
         true},
        {503, "<html>down</html>", {"http", "unexpected response: 503 Service Unavailable"}, true},
        {418, "", {"http", "unexpected response: 418 I'm a teapot"}, true},
        {599, "", {"http", "unexpected response: 599 <unknown status code>"}, true},
        {401, "", {"unauthorized", "you're signed out"}, false},
        {401,
         R"({"code":"unauthorized","message":"session ended"})",
         {"unauthorized", "session ended"},
         false},
        {401,
         R"({"code":"forbidden","message":"not for you"})",
         {"forbidden", "not for you"},
         true},
        {403, R"({"code":"only_code"})", {"http", "unexpected response: 403 Forbidden"}, true},
    };
    int status = 0;
    std::string body;
    server_.http().Get("/v1/me", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    });
    server_.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SCOPED_TRACE(c.body);
        status = c.status;
        body = c.body;
        log_.clear();
        // sign_in runs in each case because a rejected case deletes the session before the next
        // one.
        sign_in();
        auto me = fetch_me(client(), store_);
        ASSERT_FALSE(me.has_value());
        EXPECT_EQ(me.error(), c.expected);
        EXPECT_EQ(signed_in(), c.session_kept);
        // Exactly one warning is expected on sign-out and none otherwise.
        if (c.session_kept) {
            EXPECT_TRUE(log_.lines(log::Level::warn).empty());
        } else {
            EXPECT_EQ(log_.lines(log::Level::warn),
                      std::vector<std::string>{"client_lib::api: the release server rejected the "
                                               "session for ana@example.com; signed out"});
        }
    }
}

TEST_F(ReleaseTest, SuccessAndUndecodableBodies) {
    std::string body = me_body;
    server_.http().Get("/v1/me", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    server_.start();
    sign_in();
    auto me = fetch_me(client(), store_);
    ASSERT_TRUE(me.has_value()) << me.error().message;
    EXPECT_EQ(me->user_id, "u1");
    EXPECT_FALSE(me->staff);

    // A JSON array is not a Me record: decoding fails with an http error whose message starts with
    // the decode prefix, and the session stays.
    body = "[1,2]";
    me = fetch_me(client(), store_);
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error().code, "http");
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(me.error().message.rfind("error decoding response body: ", 0), 0u)
        << me.error().message;
    EXPECT_TRUE(signed_in());
}

TEST_F(ReleaseTest, RejectionWhoseDeletionFailsGivesTheKeychainError) {
    answer_me(401, "");
    server_.start();
    sign_in();
    // The 401 deletes the session, but removal fails, so the keychain error replaces unauthorized.
    store_.fail_with(MemoryCredentialStore::Op::remove, "locked");
    auto me = fetch_me(client(), store_);
    ASSERT_FALSE(me.has_value());
    EXPECT_EQ(me.error(), (ApiError{"keychain", "secure storage error: locked"}));
}

TEST_F(ReleaseTest, FailingAnswerWhoseBodyNeverEndsCountsAsUndecodable) {
    // The status line and part of the body arrive, then the server stalls past the time-out:
    // the body cannot be read, so only the status decides.
    int status = 0;
    // Static: the server may still be in its stall when the test ends.
    static std::atomic<bool> release = false;
    server_.http().Get(
        R"(/v1/products/(.+)/install)", [&](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            // Announces 100 bytes, sends a fragment, then stalls up to 3000 sleeps of 10 ms unless
            // released, and finally aborts; the 2-second time-out fires first.
            res.set_content_provider(100, "application/json",
                                     [&](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0)
                                             return sink.write(R"({"co)", 5);
                                         for (int i = 0; i < 3000 && !release; ++i)
                                             std::this_thread::sleep_for(10ms);
                                         return false;
                                     });
        });
    server_.start();
    struct Case {
        int status;
        ApiError expected;
        bool session_kept;
    };
    // A 401 still signs out without a readable body; a 503 keeps the session and reports its
    // status text.
    const Case cases[] = {
        {401, {"unauthorized", "you're signed out"}, false},
        {503, {"http", "unexpected response: 503 Service Unavailable"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        status = c.status;
        release = false;
        sign_in();
        auto answer = fetch_install_info(client(), store_, "example", model::Channel::stable, 2s);
        // Releasing lets the provider end, so the server thread is freed before the next case.
        release = true;
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.expected);
        EXPECT_EQ(signed_in(), c.session_kept);
    }
}

TEST_F(ReleaseTest, NetworkFailuresAndTimeOut) {
    sign_in();
    // A refused connection maps to network and leaves the session in place.
    ApiClient refused = build_api_client(test_support::refused_url(), "http://127.0.0.1:1");
    auto products = release_get(refused, store_, products_path(), 1 << 20);
    ASSERT_FALSE(products.has_value());
    EXPECT_EQ(products.error(), (ApiError{"network", "couldn't reach the Loomtide servers"}));
    EXPECT_TRUE(signed_in());

    test_support::SilentListener silent;
    ApiClient slow = build_api_client(silent.url(), silent.url());
    // No answer arrives within 300 ms, so the time-out is reported as network too.
    auto answer = release_get(slow, store_, install_info_path("example", model::Channel::stable),
                              1 << 20, 300ms);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "network");

    // Empty base URLs make the request itself fail, which is reported as http and not network.
    ApiClient empty = build_api_client("", "");
    auto bad_url = fetch_me(empty, store_);
    ASSERT_FALSE(bad_url.has_value());
    EXPECT_EQ(bad_url.error().code, "http");
}

TEST_F(ReleaseTest, BatchKeepsAtMostFourInFlight) {
    std::mutex mutex;
    std::condition_variable cv;
    int in_flight = 0, most = 0;
    server_.http().Get(
        R"(/v1/products/(.+)/install)", [&](const httplib::Request& req, httplib::Response& res) {
            {
                std::unique_lock lock(mutex);
                // most keeps the highest count of simultaneously open requests seen.
                most = std::max(most, ++in_flight);
                // Hold each answer until four are open (or a moment passes) to expose any excess.
                cv.notify_all();
                // Each handler waits up to 200 ms for a fifth concurrent request; when the limit
                // holds, none arrives, so four stay open together and most records exactly 4.
                cv.wait_for(lock, 200ms, [&] { return in_flight >= 5; });
                --in_flight;
            }
            res.status = 404;
            // The error message echoes the slug, so the test can check that each answer is paired
            // with its own query.
            res.set_content(
                R"({"code":"not_found","message":")" + std::string(req.matches[1]) + R"("})",
                "application/json");
        });
    // Twelve server threads, so the server never limits concurrency.
    server_.http().new_task_queue = [] { return new httplib::ThreadPool(12); };
    server_.start();
    sign_in();

    std::vector<InstallQuery> queries;
    for (int i = 0; i < 10; ++i) queries.push_back({fmt::format("p{}", i), model::Channel::stable});
    // A reader that returns the body unread; since every answer is a 404, only errors come back.
    auto answers = fetch_install_batch_with<std::string>(
        client(), store_, queries,
        [](std::string_view b) -> Result<std::string> { return std::string(b); });
    // All ten answers arrive in completion order, so the check goes through a set of slugs instead
    // of positions.
    ASSERT_EQ(answers.size(), 10u);
    EXPECT_EQ(most, 4);
    std::set<std::string> slugs;
    for (const auto& [query, answer] : answers) {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().message, query.slug);
        slugs.insert(query.slug);
    }
    EXPECT_EQ(slugs.size(), 10u);
}

// Each kind of answer is capped by what it can carry: the current user and the catalogue by the
// shipped caps, the install answer by a smaller one (the shipped one is hundreds of MiB).
TEST_F(ReleaseTest, AnswersAreCappedByWhatTheyCarry) {
    std::string body;
    auto serve = [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    };
    server_.http().Get("/v1/me", serve);
    server_.http().Get("/v1/products", serve);
    server_.http().Get(R"(/v1/products/(.+)/install)", serve);
    server_.start();
    sign_in();
    ApiClient capped = client();
    // The install cap is lowered to 2 MiB so its boundary can be tested without a huge body; the
    // other caps are the shipped ones.
    capped.limits.install = std::size_t{2} << 20;
    EXPECT_EQ(capped.limits.account, 64u << 10);
    EXPECT_EQ(capped.limits.catalogue, 16u << 20);

    struct Case {
        const char* kind;
        std::string valid;
        std::size_t limit;
        const char* cap;
        std::function<Result<void>()> ask;
    };
    // Reduces each fetch to success or its error, so the three kinds fit one case table.
    auto drop = [](auto answer) -> Result<void> {
        if (!answer)
            return fail(std::move(answer.error()));
        return {};
    };
    const Case cases[] = {
        {"current user", me_body, capped.limits.account, "65536 bytes",
         [&] { return drop(fetch_me(capped, store_)); }},
        {"catalogue", "[]", capped.limits.catalogue, "16 MiB",
         [&] { return drop(fetch_products(capped, store_)); }},
        {"install answer", install_body("example"), capped.limits.install, "2 MiB",
         [&] {
             return drop(fetch_install_info(capped, store_, "example", model::Channel::stable));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // A body of exactly the cap is accepted.
        body = padded(c.valid, c.limit);
        auto at_cap = c.ask();
        EXPECT_TRUE(at_cap.has_value()) << at_cap.error().message;

        // One byte over fails with an http error naming the cap, and a read failure does not sign
        // out.
        body = padded(c.valid, c.limit + 1);
        auto over = c.ask();
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error(), (ApiError{"http", std::string("error reading response body: the "
                                                              "response body is larger than ") +
                                                      c.cap}));
        EXPECT_TRUE(signed_in());
    }
}

// Four answers at once never hold more than one whole answer's room: one larger than a quarter
// of the cap fails its own product's query, and is never asked for again (a hostile server
// can't make the batch read more, nor run one query at a time).
TEST_F(ReleaseTest, AnAnswerPastItsShareFailsOnlyItsOwnQuery) {
    // With the 4 MiB cap set below, the share is 1 MiB: p1 (1.5 MiB), p3 (3 MiB) and p5 (5 MiB)
    // exceed it, p5 even the whole cap, while the other slugs get unpadded answers.
    const std::map<std::string, std::size_t> sizes = {
        {"p1", std::size_t{3} << 19}, {"p3", std::size_t{3} << 20}, {"p5", std::size_t{5} << 20}};
    std::mutex mutex;
    std::map<std::string, int> asked;
    server_.http().Get(
        R"(/v1/products/(.+)/install)", [&](const httplib::Request& req, httplib::Response& res) {
            const std::string slug = req.matches[1];
            const auto size = sizes.find(slug);
            {
                std::scoped_lock lock(mutex);
                ++asked[slug];
            }
            res.set_content(install_body(slug, size == sizes.end() ? 0 : size->second),
                            "application/json");
        });
    server_.http().new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.start();
    sign_in();
    ApiClient capped = client();
    // 4 MiB divided by install_batch_limit 4 gives each query a 1 MiB share.
    capped.limits.install = std::size_t{4} << 20;

    std::vector<InstallQuery> queries;
    for (int i = 0; i < 6; ++i) queries.push_back({fmt::format("p{}", i), model::Channel::stable});
    std::map<std::string, std::string> outcome;
    // Results are keyed by slug: the decoded slug on success, else the error's code: message text.
    for (auto& [query, answer] : fetch_install_batch(capped, store_, queries))
        outcome[query.slug] = answer ? answer->slug : to_text(answer.error());
    const std::string past_share =
        "http: error reading response body: the response body is larger than 1 MiB";
    EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"p0", "p0"},
                                                           {"p1", past_share},
                                                           {"p2", "p2"},
                                                           {"p3", past_share},
                                                           {"p4", "p4"},
                                                           {"p5", past_share}}));
    // Each slug is asked exactly once, so an oversized answer is not retried.
    EXPECT_EQ(asked, (std::map<std::string, int>{
                         {"p0", 1}, {"p1", 1}, {"p2", 1}, {"p3", 1}, {"p4", 1}, {"p5", 1}}));
}

}  // namespace
}  // namespace lt::api
