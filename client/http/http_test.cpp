/*
 * Runs the HTTP client against loopback servers and checks what reaches the server, how answers
 * come back and how failures are told. The areas covered are default headers, statuses, redirect
 * rules, body caps for buffered and streamed reads, stall and rate guards, requests refused before
 * sending, cancellation, concurrent use, the proxy environment, failures while headers arrive, and
 * the mapping of errors to what the user reads. Each fixture test registers handlers on `server_`,
 * starts it, then sends through the fixture's client. Handlers run on server threads, so counters
 * they share with the test are atomic, and bodies they may still be sending after a test ends are
 * static. TearDown opens the gate before stopping the server, so any handler held on it can
 * return.
 */
#include "client/http/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "tests/support/loopback_server.h"

namespace lt::http {
namespace {

using namespace std::chrono_literals;
using test_support::LocalServer;
using test_support::refused_url;
using test_support::SilentListener;

// Builds the client every fixture test uses: a fixed user agent, one default header and a connect
// timeout of 10 s unless given. The first test checks that both the agent and the header reach the
// server. The result of `create` is dereferenced directly, so the tests assume these options are
// accepted.
HttpClient make_client(std::chrono::milliseconds connect_timeout = 10s) {
    HttpClientOptions options;
    options.user_agent = "loomtide/0.2.6";
    options.default_headers.push_back({"x-loomtide-targets", "A,B"});
    options.connect_timeout = connect_timeout;
    return *HttpClient::create(std::move(options));
}

// A handler that holds its connection open until the test lets it go.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;

    // Returns once the gate is open, or after 30 s at the latest. A handler that is never released
    // still ends, and the server can stop.
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, 30s, [&] { return open; });
    }
    // `open` is set under the lock and never reset, so once released every later `wait` returns at
    // once. One release frees all handlers held now or later, and each gate serves only once.
    void release() {
        {
            std::scoped_lock lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

class HttpClientTest : public testing::Test {
protected:
    // The gate opens first: a handler still inside `gate_.wait()` can then finish before the
    // server is stopped, instead of holding it for up to 30 s.
    void TearDown() override {
        gate_.release();
        server_.stop();
    }

    LocalServer server_;
    Gate gate_;
    // A fresh client per test with the default 10 s connect timeout. Members are destroyed in
    // reverse order, so the client goes before the gate and the server.
    HttpClient client_ = make_client();
};

// Per-request headers are added on top of the client's defaults, and the method, body and a
// non-200 status pass through unchanged.
TEST_F(HttpClientTest, SendsDefaultHeadersMethodAndBody) {
    std::string seen_agent, seen_targets, seen_body, seen_type, seen_auth;
    // The handler writes into the test's locals by reference. They are read only after `send`
    // returns, by which point the handler has run.
    server_.http().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        seen_agent = req.get_header_value("User-Agent");
        seen_targets = req.get_header_value("x-loomtide-targets");
        seen_type = req.get_header_value("Content-Type");
        seen_auth = req.get_header_value("Authorization");
        seen_body = req.body;
        res.status = 201;
        res.set_content("made", "text/plain");
    });
    server_.start();

    HttpRequest request;
    request.method = "POST";
    request.url = server_.url() + "/echo";
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Authorization", "Bearer abc"});
    request.body = R"({"code":"x"})";
    auto response = client_.send(request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "made");
    EXPECT_EQ(seen_agent, "loomtide/0.2.6");
    EXPECT_EQ(seen_targets, "A,B");
    EXPECT_EQ(seen_type, "application/json");
    EXPECT_EQ(seen_auth, "Bearer abc");
    EXPECT_EQ(seen_body, R"({"code":"x"})");
}

// A 503 comes back as a successful result carrying its status and body. Deciding whether a status
// is an error is left to the caller.
TEST_F(HttpClientTest, EveryStatusIsAnAnswer) {
    server_.http().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("<html>down</html>", "text/html");
    });
    server_.start();
    auto response = client_.send(HttpRequest::get(server_.url() + "/gone"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(response->body, "<html>down</html>");
}

// A relative redirect on the same server is followed to its target. A redirect to a non-http
// scheme ends the request with the "http" error code.
TEST_F(HttpClientTest, FollowsRedirectsOnlyToHttp) {
    server_.http().Get(
        "/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    server_.http().Get("/new", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("here", "text/plain");
    });
    server_.http().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/passwd");
    });
    server_.start();

    auto followed = client_.send(HttpRequest::get(server_.url() + "/old"));
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "here");

    auto refused = client_.send(HttpRequest::get(server_.url() + "/to-file"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "http");
}

// The same protocol list governs every redirect of the request.
TEST_F(HttpClientTest, HttpsOnlyRefusesPlainHttpBeforeSending) {
    // Counted on the server's thread, hence atomic. It shows whether the refused request ever
    // reached the server.
    std::atomic<int> hits = 0;
    server_.http().Get("/feed", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("{}", "application/json");
    });
    server_.start();

    HttpRequest request = HttpRequest::get(server_.url() + "/feed");
    request.https_only = true;
    auto refused = client_.send(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "http");
    // Zero hits means the https-only check fails the request before any connection is made.
    EXPECT_EQ(hits, 0);
    // The same URL without `https_only` succeeds. This proves the refusal above came from the flag
    // and not from an unreachable server.
    EXPECT_TRUE(client_.send(HttpRequest::get(server_.url() + "/feed")).has_value());
    EXPECT_EQ(hits, 1);
}

// A request that carries a secret goes to its own origin and nowhere else: the second server
// never hears of it, whatever kind of redirect the first one answers.
TEST_F(HttpClientTest, CredentialsFollowRedirectsOnlyWithinTheirOrigin) {
    std::atomic<int> elsewhere_hits = 0;  // outlives the server, whose threads count on it
    // A second server on its own port, so it is a different origin from `server_` even on the same
    // host.
    LocalServer elsewhere;
    auto count = [&](const httplib::Request&, httplib::Response& res) {
        ++elsewhere_hits;
        res.set_content("stolen", "text/plain");
    };
    // The pattern matches every path for both GET and POST. Any redirect that lands here is
    // counted, whether it keeps the method or turns into a GET.
    elsewhere.http().Get(".*", count);
    elsewhere.http().Post(".*", count);
    elsewhere.start();
    const std::string other = elsewhere.url();
    // The same host and port as `elsewhere`, but with the https scheme. This makes a third origin,
    // one that differs from `server_` in scheme as well as port.
    const std::string other_https = "https://127.0.0.1:" + std::to_string(elsewhere.port());

    // Returns a handler that redirects with the given status. It captures the status and target by
    // value so each route keeps its own.
    auto redirect = [](int status, std::string to) {
        return [status, to](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(to, status);
        };
    };
    // A 307 within the origin keeps the method and body, so `/landing` echoes "POST secret". A 303
    // turns the request into a bodiless GET, so it echoes "GET ".
    server_.http().Post("/same", redirect(307, "/landing"));
    server_.http().Post("/see-other", redirect(303, "/landing"));
    server_.http().Post("/away-307", redirect(307, other + "/landing"));
    server_.http().Post("/away-308", redirect(308, other + "/landing"));
    server_.http().Post("/away-302", redirect(302, other + "/landing"));
    server_.http().Post("/to-https", redirect(307, other_https + "/landing"));
    // Echoes the method and body it received, so each case can tell what the followed redirect
    // kept.
    auto landing = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.method + " " + req.body, "text/plain");
    };
    server_.http().Post("/landing", landing);
    server_.http().Get("/landing", landing);
    server_.start();

    struct Case {
        std::string path;
        bool credentials;
        std::optional<std::string> body;  // else refused
        int elsewhere_hits;
    };
    // Every redirect to another origin is refused while credentials are set, whatever its status
    // and even toward https, and the other server is never hit. The last case sends the same
    // request without credentials and reaches it once.
    const Case cases[] = {
        {"/same", true, "POST secret", 0},
        {"/see-other", true, "GET ", 0},
        {"/away-307", true, std::nullopt, 0},
        {"/away-308", true, std::nullopt, 0},
        {"/away-302", true, std::nullopt, 0},
        {"/to-https", true, std::nullopt, 0},
        // Without a secret a redirect goes wherever it points.
        {"/away-307", false, "stolen", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.credentials ? " with credentials" : ""));
        // Reset per case, so each case's expected count is only its own hits.
        elsewhere_hits = 0;
        // Each case posts the body "secret" with a bearer token, then sets `credentials` to match
        // the case.
        HttpRequest request = HttpRequest::post(server_.url() + c.path, "secret", "text/plain");
        request.headers.push_back({"Authorization", "Bearer token"});
        request.credentials = c.credentials;
        auto response = client_.send(request);
        if (c.body) {
            ASSERT_TRUE(response.has_value()) << response.error().message;
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, *c.body);
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error(),
                      (Error{"http",
                             "error following redirect: the server sent a request that carries "
                             "sign-in details on to another address"}));
        }
        EXPECT_EQ(elsewhere_hits, c.elsewhere_hits);
    }

    // Plain http leaves this computer only without a secret; refused before any connection.
    HttpRequest far = HttpRequest::post("http://192.0.2.1/login", "secret", "text/plain");
    // The target is neither loopback nor https. With credentials set, the request fails while
    // being built, before any connection, so the unreachable address never matters.
    far.credentials = true;
    auto refused = client_.send(far);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "error building request: sign-in details are sent over https only (or to this "
              "computer)");
}

// A response over `max_body` fails. A body exactly at the cap passes, whether its length is
// declared up front or arrives in chunks.
TEST_F(HttpClientTest, BodiesOverTheCapFail) {
    static const std::string big(3000, 'x');  // the refused body may still be going out at the end
    server_.http().Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "text/plain");
    });
    // Without a length up front the cap must hold while the bytes stream in.
    server_.http().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
            // Three writes of 1000 bytes make 3000, the same total as `/sized`, so both routes
            // meet the same caps.
            for (int i = 0; i < 3; ++i) sink.write(big.data(), 1000);
            sink.done();
            return true;
        });
    });
    server_.start();

    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        HttpRequest request = HttpRequest::get(server_.url() + path);
        // 2048 is below the 3000-byte body, so both routes must fail with the cap named in the
        // message.
        request.max_body = 2048;
        auto response = client_.send(request);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error(),
                  (Error{"http",
                         "error reading response body: the response body is larger than 2048 "
                         "bytes"}));

        // A cap equal to the body size succeeds, so the limit is inclusive: a body is refused only
        // when it is larger than the cap.
        request.max_body = 3000;
        auto exact = client_.send(request);
        ASSERT_TRUE(exact.has_value());
        EXPECT_EQ(exact->body.size(), 3000u);

        // A body read into a buffer that held a longer text is the body alone.
        auto reused = client_.send(request, std::string(5000, 'y'));
        ASSERT_TRUE(reused.has_value());
        EXPECT_EQ(reused->body, big);
    }
}

// A streamed body reaches the sink whole and in order, with the final answer's status, and
// every cap and refusal ends the request with its own error.
TEST_F(HttpClientTest, StreamHandsTheBodyToTheSinkAsItArrives) {
    // Static, as the bodies below: the server's threads may still be sending an abandoned body
    // when the test ends.
    static const std::string large = [] {
        // Fills 300 000 bytes whose values change along the body. A dropped, repeated or reordered
        // 10 000-byte piece would therefore change what the sink sees.
        std::string bytes(300'000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
        return bytes;
    }();
    server_.http().Get(
        "/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    server_.http().Get("/new", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](size_t offset, httplib::DataSink& sink) {
                                             // `offset` is the number of bytes already sent. After
                                             // 30 writes of 10 000 bytes it reaches 300 000 and
                                             // the stream ends.
                                             if (offset >= large.size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             // Passing on the result of `write` stops the provider
                                             // once the client has stopped reading, for example
                                             // after the cap or a refusal.
                                             return sink.write(large.data() + offset, 10'000);
                                         });
    });
    server_.http().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("<html>down</html>", "text/html");
    });
    server_.start();

    struct Case {
        const char* what;
        const char* path;
        std::uint64_t max_body;
        bool refuse;
        std::optional<int> status;  // none: the request fails with `error`
        std::string body;           // what the sink must have seen
        std::string error;
    };
    // The over-the-cap case reads 300 000 bytes against a limit of 100 000. The refusal case goes
    // through the redirect, and its sink returns false on its first call.
    const Case cases[] = {
        {"redirected, in many pieces", "/old", default_max_body, false, 200, large, ""},
        {"an error status is an answer", "/gone", default_max_body, false, 503, "<html>down</html>",
         ""},
        {"over the cap", "/new", 100'000, false, std::nullopt, "",
         "error reading response body: the response body is larger than 100000 bytes"},
        {"refused by the sink", "/old", default_max_body, true, std::nullopt, "",
         "error reading response body: the receiver refused the body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest request = HttpRequest::get(server_.url() + c.path);
        request.max_body = c.max_body;
        std::string seen;
        std::set<int> statuses;
        // The sink gets each piece along with the status of the answer it belongs to. Returning
        // false ends the request with the receiver error.
        auto response = client_.stream(request, [&](int status, std::string_view bytes) {
            statuses.insert(status);
            seen.append(bytes);
            return !c.refuse;
        });
        if (c.status) {
            ASSERT_TRUE(response.has_value()) << response.error().message;
            EXPECT_EQ(response->status, *c.status);
            // On success a streamed response carries only the status; every body byte went to the
            // sink instead.
            EXPECT_TRUE(response->body.empty());
            EXPECT_EQ(seen, c.body);
            // Only the final status ever reaches the sink. The 302 from `/old` does not, so a
            // redirect's own body is never handed to it.
            EXPECT_EQ(statuses, std::set<int>{*c.status});
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error(), (Error{"http", c.error}));
            // A failed stream never gave the sink more than the cap. The refusal case gave it at
            // most its first piece.
            EXPECT_LE(seen.size(), c.max_body);
        }
    }
}

TEST_F(HttpClientTest, FailuresToConnectAndTimeOutsAreNetworkErrors) {
    server_.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        // Holds the answer until TearDown releases the gate, far beyond the request's 300 ms
        // timeout.
        gate_.wait();
        res.set_content("late", "text/plain");
    });
    server_.start();

    auto refused = client_.send(HttpRequest::get(refused_url() + "/v1/me"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "network");

    HttpRequest slow = HttpRequest::get(server_.url() + "/slow");
    // The request's own timeout ends the wait and gets the "timeout" code, distinct from the
    // "network" code of a refused connection.
    slow.timeout = 300ms;
    auto timed_out = client_.send(slow);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().code, "timeout");

    // The two codes differ, yet both reach the user as the same message about the servers being
    // unreachable.
    for (const auto& error : {refused.error(), timed_out.error()})
        EXPECT_EQ(command_error(error), (Error{"network", "couldn't reach the Loomtide servers"}));
}

TEST_F(HttpClientTest, StallGuardEndsASilentTransfer) {
    // Headers and a first piece arrive, then the server goes quiet.
    server_.http().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
            // The first call sends five bytes, so the headers and a first piece arrive. Every
            // later call blocks on the gate, leaving the transfer silent.
            if (offset == 0) {
                sink.write("first", 5);
                return true;
            }
            gate_.wait();
            sink.done();
            return true;
        });
    });
    server_.start();

    HttpRequest request = HttpRequest::get(server_.url() + "/trickle");
    request.stall_timeout = 300ms;
    // `exchange` reports the status apart from the body result, so the 200 survives even though
    // the body failed.
    HttpExchange response = client_.exchange(request);
    ASSERT_FALSE(response.body.has_value());
    EXPECT_EQ(response.body.error(),
              (Error{"timeout", "error reading response body: no data moved for 300 ms"}));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(command_error(response.body.error()).code, "network");
    // Without the status the failure is the same.
    auto sent = client_.send(request);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), response.body.error());
}

TEST_F(HttpClientTest, MinimumRateEndsATricklingTransfer) {
    // A byte every 10 ms never trips the stall guard, which any byte resets.
    server_.http().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
        // Each call writes one byte then sleeps 10 ms, about 100 bytes a second, well under the
        // required 1000. The gap between bytes is far under the 300 ms stall limit, so only the
        // rate guard can end it. The stream would otherwise end after roughly 1000 calls, about 10
        // s.
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            sink.write("x", 1);
            std::this_thread::sleep_for(10ms);
            if (offset >= 1000)
                sink.done();
            return true;
        });
    });
    server_.start();

    HttpRequest request = HttpRequest::get(server_.url() + "/trickle");
    request.stall_timeout = 300ms;
    request.min_bytes_per_second = 1000;
    auto response = client_.send(request);
    ASSERT_FALSE(response.has_value());
    // The rate guard reports its window in the same 300 ms used as the stall timeout, and it uses
    // the "timeout" code like the stall guard.
    EXPECT_EQ(response.error(),
              (Error{"timeout",
                     "error reading response body: less than 1000 bytes a second moved for 300 "
                     "ms"}));
    EXPECT_EQ(command_error(response.error()).code, "network");
}

TEST_F(HttpClientTest, ConnectionFailureAfterARedirectIsANetworkError) {
    // A URL the test support gives for connections that fail. The redirect points there, so the
    // failure comes on the second hop.
    const std::string gone = refused_url() + "/elsewhere";
    server_.http().Get(
        "/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(gone); });
    server_.start();
    HttpExchange response = client_.exchange(HttpRequest::get(server_.url() + "/moved"));
    ASSERT_FALSE(response.body.has_value());
    EXPECT_EQ(response.body.error().code, "network");
    // A failure after a redirect leaves no status: the 302 that led there is not an answer to the
    // request.
    EXPECT_EQ(response.status, std::nullopt) << "the redirect is no answer";
    EXPECT_EQ(command_error(response.body.error()).code, "network");
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentSafelyFailBeforeSending) {
    std::atomic<int> arrived{0};
    server_.http().Get("/v1/me", [&](const httplib::Request&, httplib::Response& res) {
        ++arrived;
        res.set_content("{}", "application/json");
    });
    server_.start();
    // Host and port with no scheme, for the cases that must be refused for lacking one.
    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    struct Case {
        const char* what;
        std::string url;
        HttpHeader header;
        std::string cause;
    };
    const std::string bad_header = "a header name or value holds a control character";
    const std::string no_scheme = "the URL has no http or https scheme";
    // Control characters in a header name or value, a colon in a name, and a missing or non-http
    // scheme all fail while the request is built, each with its own cause.
    const Case cases[] = {
        // A token read from a tampered store would add a header of its own.
        {"CR LF in a value",
         server_.url() + "/v1/me",
         {"Authorization", "Bearer t\r\nX-Admin: 1"},
         bad_header},
        {"LF in a value", server_.url() + "/v1/me", {"Authorization", "Bearer t\nx"}, bad_header},
        {"NUL in a value", server_.url() + "/v1/me", {"X-A", std::string("a\0b", 3)}, bad_header},
        {"colon in a name", server_.url() + "/v1/me", {"X-A: b", "c"}, bad_header},
        // Without a scheme libcurl would guess http and send the token in the clear.
        {"no scheme", host + "/v1/me", {"Authorization", "Bearer t"}, no_scheme},
        {"other scheme", "ftp://" + host + "/v1/me", {"X-A", "b"}, no_scheme},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest request = HttpRequest::get(c.url);
        request.headers.push_back(c.header);
        auto response = client_.send(request);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error(), (Error{"http", "error building request: " + c.cause}));
    }
    // None of the refused requests reached the server.
    EXPECT_EQ(arrived.load(), 0);

    // A tab inside a value is fine, and so is a scheme in capitals.
    HttpRequest fine = HttpRequest::get("HTTP://" + host + "/v1/me");
    fine.headers.push_back({"X-A", "a\tb"});
    auto answered = client_.send(fine);
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(arrived.load(), 1);
}

TEST_F(HttpClientTest, StopTokenCancelsAWaitingRequestPromptly) {
    // The test depends on this listener not answering. The send is then still pending after 200 ms
    // and can end only through the stop token.
    SilentListener silent;
    std::stop_source stop;
    HttpRequest request = HttpRequest::get(silent.url() + "/v1/products");
    request.stop = stop.get_token();

    std::atomic<bool> done = false;
    Result<HttpResponse> result;
    std::thread sender([&] {
        result = client_.send(request);
        done = true;
    });
    // Gives the sender time to be waiting on the connection before the stop is requested.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done);
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    sender.join();
    const auto took = std::chrono::steady_clock::now() - asked;
    // The stop must end the wait within a second, not after a connect or request timeout.
    EXPECT_LT(took, 1s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (Error{"cancelled", "request cancelled"}));
    EXPECT_EQ(command_error(result.error()), (Error{"cancelled", "paused"}));

    // A token that is already set sends nothing at all.
    auto again = client_.send(request);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, "cancelled");
}

// Six threads each send ten requests through one client. All 60 must succeed and all 60 must reach
// the server.
TEST_F(HttpClientTest, ConcurrentRequestsShareTheClient) {
    std::atomic<int> hits = 0;
    server_.http().Get("/n", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("ok", "text/plain");
    });
    server_.start();
    std::vector<std::thread> threads;
    std::atomic<int> ok = 0;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (auto r = client_.send(HttpRequest::get(server_.url() + "/n"));
                    r && r->body == "ok")
                    ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 60);
    EXPECT_EQ(hits, 60);
}

TEST_F(HttpClientTest, ErrorTextsNeverCarryTheUrl) {
    server_.http().Get("/away", [](const httplib::Request&, httplib::Response& res) {
        // The redirect target has a scheme the client refuses, and it carries "secret" in its path
        // and query.
        res.set_redirect("ftp://127.0.0.1/secret-path?token=secret-value");
    });
    server_.http().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Length", "100");
        // Promises 100 bytes, writes five, then returns false so the server drops the connection
        // with the body cut short.
        res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
            sink.write("short", 5);
            return false;  // drop the connection after five of the promised bytes
        });
    });
    server_.start();
    // The failures tested are a refused scheme, a URL with an unclosed bracket, a refused redirect
    // target and a truncated body. Each URL contains "secret", and each must yield a non-empty
    // "http" error without it.
    const std::string urls[] = {
        "ftp://127.0.0.1/secret-path?token=secret-value",
        "http://[::1/secret-path?token=secret-value",
        server_.url() + "/away?token=secret-value",
        server_.url() + "/cut?token=secret-value",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        auto result = client_.send(HttpRequest::get(url));
        ASSERT_FALSE(result.has_value());
        const Error& error = result.error();
        EXPECT_EQ(error.code, "http");
        EXPECT_EQ(error.message.find("secret"), std::string::npos) << error.message;
        EXPECT_FALSE(error.message.empty());
    }
}

// The `http_proxy` variable is read per request: the absolute target the server receives shows the
// request went through a proxy.
TEST_F(HttpClientTest, UsesTheProxyEnvironment) {
    // The proxy is the local server; the named host is never resolved or contacted.
    std::string target, agent;
    server_.http().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        target = req.target;
        agent = req.get_header_value("User-Agent");
        res.set_content("via proxy", "text/plain");
    });
    server_.start();
    const std::string proxy = server_.url();
    setenv("http_proxy", proxy.c_str(), 1);
    // Both spellings of the exclusion list are cleared, so nothing exempts the named host from the
    // proxy.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    auto result = client_.send(HttpRequest::get("http://releases.invalid/v1/me"));
    // Cleared before the assertions, so a failing assertion cannot leave the proxy set for later
    // tests.
    unsetenv("http_proxy");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->body, "via proxy");
    EXPECT_EQ(target, "http://releases.invalid/v1/me");
    EXPECT_EQ(agent, "loomtide/0.2.6");
}

// A request's time limit holds for all its hops together: a server that redirects just before
// each hop's limit would otherwise hold the caller for ten limits. Against two loopback servers:
// a request with sign-in details follows its redirects itself (within its origin), a plain one
// lets libcurl follow them (here to the other server).
TEST_F(HttpClientTest, ATimeLimitCoversEveryRedirectHop) {
    // Counts hops across both servers; each hop adds 600 ms before its redirect.
    std::atomic<int> hops = 0;
    LocalServer other;
    auto slow_redirect = [&](std::string to) {
        return [&hops, to](const httplib::Request&, httplib::Response& res) {
            ++hops;
            std::this_thread::sleep_for(600ms);
            res.set_redirect(to, 302);
        };
    };
    // Redirects to itself without end, so only the time limit can stop the request.
    server_.http().Get("/again", slow_redirect("/again"));
    server_.start();
    // Sends the plain request from `other` to `server_`, a different origin. A request with
    // credentials would be refused there, so that case starts on `server_` itself.
    other.http().Get("/away", slow_redirect(server_.url() + "/again"));
    other.start();

    struct Case {
        std::string url;
        bool credentials;
    };
    const Case cases[] = {
        {server_.url() + "/again", true},
        {other.url() + "/away", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        hops = 0;
        HttpRequest request = HttpRequest::get(c.url);
        request.credentials = c.credentials;
        request.timeout = 1000ms;
        auto response = client_.send(request);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().code, "timeout") << response.error().message;
        // The first hop takes 600 ms of the 1000 ms limit. The second has 400 ms left and cannot
        // finish, so no third hop begins.
        EXPECT_LE(hops.load(), 2);  // 600 ms each: a second hop has 400 ms left, no third
    }
    other.stop();
}

// A proxy's loopback is another computer's: requests to this computer's loopback address never
// go to the proxy, which would carry a development server's sign-in details in the clear.
TEST_F(HttpClientTest, LoopbackRequestsNeverGoThroughAProxy) {
    std::atomic<int> proxied = 0;
    LocalServer proxy;
    proxy.http().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++proxied;
        res.set_content("via proxy", "text/plain");
    });
    proxy.start();
    server_.http().Get("/me", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("direct", "text/plain");
    });
    server_.start();

    setenv("http_proxy", proxy.url().c_str(), 1);
    // The exclusion list names another host only, so loopback is kept off the proxy by the client
    // itself, not by `no_proxy`.
    setenv("no_proxy", "example.invalid", 1);
    // Loopback goes direct with or without credentials.
    for (bool credentials : {true, false}) {
        SCOPED_TRACE(credentials ? "with sign-in details" : "without");
        HttpRequest request = HttpRequest::get(server_.url() + "/me");
        request.headers.push_back({"Authorization", "Bearer token"});
        request.credentials = credentials;
        auto response = client_.send(request);
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->body, "direct");
    }
    // Other hosts still take the proxy.
    auto far = client_.send(HttpRequest::get("http://releases.invalid/v1/me"));
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    ASSERT_TRUE(far.has_value()) << far.error().message;
    EXPECT_EQ(far->body, "via proxy");
    // Only the non-loopback request reached the proxy.
    EXPECT_EQ(proxied.load(), 1);
    proxy.stop();
}

// Nobody reads a redirect's body, yet it is bounded by the body cap like any other: a server
// must not stream into one without end, whoever follows the redirect.
TEST_F(HttpClientTest, RedirectBodiesCountAgainstTheCap) {
    // 64 KiB per write. The `/endless` provider below writes it 1024 times, for 64 MiB in all.
    static const std::string piece(64 * 1024, 'z');
    server_.http().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/landing");
        // 64 MiB, then it ends: without a bound the redirect would be followed after it all.
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= 64u << 20)
                sink.done();
            else
                sink.write(piece.data(), piece.size());
            return true;
        });
    });
    // A 600 KiB redirect body fits within the 1 MiB cap, so the redirect is followed.
    server_.http().Get("/short", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/landing");
        res.set_content(std::string(600 * 1024, 'r'), "text/html");
    });
    server_.http().Get("/landing", [](const httplib::Request&, httplib::Response& res) {
        // The landing body is exactly 1 MiB, equal to the cap.
        res.set_content(std::string(1 << 20, 'l'), "text/plain");
    });
    server_.start();

    for (bool credentials : {true, false}) {
        SCOPED_TRACE(credentials ? "followed by the client" : "followed by libcurl");
        HttpRequest request = HttpRequest::get(server_.url() + "/endless");
        request.credentials = credentials;
        // 1 << 20 bytes is 1 MiB. The expected message names the cap in MiB here, where the
        // smaller caps earlier were named in bytes.
        request.max_body = 1 << 20;
        auto response = client_.send(request);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(
            response.error(),
            (Error{"http", "error reading response body: the response body is larger than 1 MiB"}));

        // A redirect body within the cap takes nothing from the answer's own.
        request.url = server_.url() + "/short";
        auto answer = client_.send(request);
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        // The 600 KiB of the redirect plus the 1 MiB answer would exceed the cap if added
        // together. The answer still passes, so each response is measured alone.
        EXPECT_EQ(answer->body.size(), 1u << 20);
    }
}

// A loopback server that answers each connection with whatever bytes a case writes.
class RawServer {
public:
    // Binds to port 0 on loopback so the system picks a free port, then reads that port back with
    // `getsockname`. The thread serves one connection at a time until `accept` fails.
    explicit RawServer(std::function<void(int fd)> respond) : respond_(std::move(respond)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (int fd; (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
                std::string request;
                char buffer[4096];
                // Reads until the blank line that ends the request headers, or until the peer
                // closes. The request is drained but never inspected.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(fd, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                // The case writes the whole response, then the connection is closed.
                respond_(fd);
                ::close(fd);
            }
        });
    }
    // Shutting the listener down makes the pending `accept` fail, which ends the loop so the
    // thread can be joined. Responses blocked on a gate must be released before this runs.
    ~RawServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::function<void(int)> respond_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Writes the whole text despite partial sends, and gives up silently on any error. `MSG_NOSIGNAL`
// turns a closed peer into an error return instead of SIGPIPE.
void send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Failures while the headers arrive say so, in words that are true.
TEST_F(HttpClientTest, HeaderFailuresAreToldAsSuch) {
    struct Case {
        const char* what;
        std::function<void(int, Gate&)> respond;
        std::string code, message;  // the message's start
        // Short only where the server goes silent: a loaded machine can keep any server quiet
        // for a moment.
        std::chrono::milliseconds stall = 30s;
    };
    const Case cases[] = {
        {"a header line of 200 KB",
         [](int fd, Gate&) {
             // One header line of 200 000 bytes, beyond the 100 KiB (102 400-byte) line limit.
             send_text(fd, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200'000, 'a') +
                               "\r\nContent-Length: 2\r\n\r\nok");
         },
         "http", "error reading response headers: a header line is longer than 100 KiB"},
        {"headers that stop coming",
         [](int fd, Gate& hold) {
             // The status line and one header arrive, then nothing more until the gate opens. This
             // case uses the 300 ms stall timeout.
             send_text(fd, "HTTP/1.1 200 OK\r\nX-First: 1\r\n");
             hold.wait();
         },
         "timeout", "error reading response headers: no data moved for 300 ms", 300ms},
        {"headers of 400 KB in all",
         [](int fd, Gate&) {
             // 400 headers of about 1000 bytes each: every line is well under the line limit, but
             // the total is about 400 KB. Only the message's start is checked for this case.
             std::string head = "HTTP/1.1 200 OK\r\n";
             for (int i = 0; i < 400; ++i)
                 head += "X-H" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
             send_text(fd, head + "Content-Length: 2\r\n\r\nok");
         },
         "http", "error reading response headers: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One gate per case. Each server thread waits on a gate no earlier case has already
        // opened.
        Gate hold;
        // Declared after `hold`, so it is destroyed first. Its destructor joins the thread, which
        // `hold.release()` has freed by then.
        RawServer raw([&](int fd) { c.respond(fd, hold); });
        HttpRequest request = HttpRequest::get(raw.url() + "/");
        request.stall_timeout = c.stall;
        request.min_bytes_per_second = 0;  // the rate guard has a test of its own
        auto response = client_.send(request);
        // Released before the assertions, so a failing assertion still leaves the server thread
        // free to finish.
        hold.release();
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().code, c.code);
        EXPECT_TRUE(response.error().message.starts_with(c.message)) << response.error().message;
    }
}

// Known codes get their standard reason phrase. Any other code, including 306, 599 and 0, gets
// "<unknown status code>".
TEST(StatusText, StandardAndUnknownReasons) {
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(502), "502 Bad Gateway");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(100), "100 Continue");
    EXPECT_EQ(status_text(511), "511 Network Authentication Required");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    EXPECT_EQ(status_text(306), "306 <unknown status code>");
    EXPECT_EQ(status_text(0), "0 <unknown status code>");
}

// "network" and "timeout" both become the unreachable-servers message, and "cancelled" becomes
// "paused". Other "http" errors pass through unchanged, nested message text included. Decode and
// status errors carry their own prefixes, with the status class chosen by the code's range.
TEST(CommandError, MapsCodesToWhatTheUserReads) {
    struct Case {
        Error error;
        Error expected;
    };
    const Case cases[] = {
        {{"network", "error sending request: Couldn't connect to server"},
         {"network", "couldn't reach the Loomtide servers"}},
        {{"timeout", "error sending request: Timeout was reached"},
         {"network", "couldn't reach the Loomtide servers"}},
        {{"cancelled", "request cancelled"}, {"cancelled", "paused"}},
        {{"http", "error sending request: outer: inner"},
         {"http", "error sending request: outer: inner"}},
        {{"http", "plain"}, {"http", "plain"}},
        {decode_error("expected value at line 1 column 1"),
         {"http", "error decoding response body: expected value at line 1 column 1"}},
        {status_error(404), {"http", "HTTP status client error (404 Not Found)"}},
        {status_error(503), {"http", "HTTP status server error (503 Service Unavailable)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.message);
        EXPECT_EQ(command_error(c.error), c.expected);
    }
}

}  // namespace
}  // namespace lt::http
