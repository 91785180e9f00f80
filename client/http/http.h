#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lt::http {

struct HttpHeader {
    std::string name;
    std::string value;
};

/// An answer: its status (the last one, after redirects) and its whole body.
struct HttpResponse {
    int status = 0;
    std::string body;
};

/// A request as far as it came. `status` is the answer's once its status line arrived: always
/// with a body, and kept when reading the body failed afterwards (a redirect's status is no
/// answer). Callers that judge a broken body by its status read it here.
struct HttpExchange {
    std::optional<int> status;
    Result<std::string> body;
};

inline constexpr std::uint64_t default_max_body = 256ull << 20;
inline constexpr std::chrono::milliseconds default_stall_timeout = std::chrono::minutes(2);
/// Below this average over a stall window a request has failed: a server that sends a byte now
/// and then holds a caller as surely as a silent one.
inline constexpr std::uint64_t default_min_bytes_per_second = 256;
/// No request lasts longer than this, however its bytes come: a server that sends just fast
/// enough must not hold a caller for ever either.
inline constexpr std::chrono::milliseconds default_max_duration = std::chrono::minutes(10);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    /// Sent as the request body when present (with the caller's Content-Type header).
    std::optional<std::string> body;
    /// The caller's limit for the whole request, its redirects included; none by default
    /// (`max_duration` still holds).
    std::optional<std::chrono::milliseconds> timeout;
    /// The request, its redirects included, fails as a time-out after this long, whatever else
    /// is set.
    std::chrono::milliseconds max_duration = default_max_duration;
    /// The request fails as a time-out when no byte moves for this long, so that a silent
    /// server cannot hold a caller forever.
    std::chrono::milliseconds stall_timeout = default_stall_timeout;
    /// With a value above 0, the request also fails as a time-out when fewer bytes than this
    /// many a second move on average over a whole `stall_timeout`.
    std::uint64_t min_bytes_per_second = default_min_bytes_per_second;
    /// A larger answer body fails the request; so does a larger redirect body.
    std::uint64_t max_body = default_max_body;
    /// Setting it ends the request at once with a `cancelled` error.
    std::stop_token stop;
    /// Refuses plain http, for the address and every redirect.
    bool https_only = false;
    /// The request carries a secret (a password, a sign-in code, a session token). It goes only
    /// to https addresses, or over plain http to this computer's own loopback address (tests and
    /// development servers), and it follows redirects only within its own origin (scheme, host
    /// and port): a redirect anywhere else fails the request, and nothing is sent there.
    /// (No request to a loopback address goes through a proxy.)
    bool credentials = false;

    static HttpRequest get(std::string url);
    static HttpRequest post(std::string url, std::string body, std::string content_type);
};

/// Takes an answer's body piece by piece as it arrives, with the answer's status (the last
/// one, after redirects). Returning false ends the request, which then fails.
using BodySink = std::function<bool(int status, std::string_view bytes)>;

struct HttpClientOptions {
    std::string user_agent;
    /// Sent with every request.
    std::vector<HttpHeader> default_headers;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
};

// Error codes of a request. The message is the client's own words, "what failed: cause: cause
// ...", and never holds the request URL, so that no query value reaches the user or the log.
// A failure after the status line begins "error reading response headers" until the headers
// have ended, then "error reading response body" (a pause excepted).
//   network    the connection could not be established (resolve, connect, TLS handshake)
//   timeout    a time-out of any kind, the stall and minimum-rate guards included
//   cancelled  the request's stop token was set
//   http       anything else: a broken transfer, a bad URL or header, a refused redirect, a body
//              over the cap or refused by its sink

/// The one HTTP client: HTTP/1.1 and HTTP/2 (where the server offers it over TLS), the proxy
/// environment variables, the system's certificate store, up to 10 redirects to http or https
/// addresses only (https only when the request asks; within the origin for a request that
/// carries credentials), and a connection pool shared by every
/// request. Copies share the pool. Thread-safe: any thread may send; each `send` blocks its caller
/// until the answer is read.
class HttpClient {
public:
    /// Fails (code "http") only when libcurl cannot be set up.
    static Result<HttpClient> create(HttpClientOptions options);

    /// Sends the request and reads the whole answer. Any status is an answer; failures (codes
    /// above) are transport errors, time-outs, cancellation and bodies over the request's cap.
    /// A URL that is not http or https, and a header name or value with a control character
    /// (which would smuggle in a header of its own), fail before anything is sent.
    [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request) const;
    /// The same, with the answer's body read into `buffer`'s storage (its text is dropped):
    /// a caller fetching many large bodies on one thread keeps one allocation.
    [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request, std::string buffer) const;
    /// The same, with the body handed to `sink` as it arrives instead of kept (the answer's
    /// `body` stays empty), so that a large body is processed on its way in. Every guard of
    /// `send` applies; `max_body` counts the bytes handed over.
    [[nodiscard]] Result<HttpResponse> stream(const HttpRequest& request,
                                              const BodySink& sink) const;
    /// The same as `send`, keeping the answer's status when its body then failed.
    [[nodiscard]] HttpExchange exchange(const HttpRequest& request) const;

    const HttpClientOptions& options() const;

private:
    struct Shared;
    explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // Into `body` when there is no sink.
    HttpExchange perform(const HttpRequest& request, std::string body, const BodySink* sink) const;
    // One exchange with the request's address. With `redirect`, redirects are not followed: a
    // redirect's body is dropped and its resolved location is put there.
    HttpExchange hop(const HttpRequest& request, std::string body, const BodySink* sink,
                     std::string* redirect) const;
    std::shared_ptr<Shared> shared_;
};

/// What the user reads when the servers cannot be reached.
inline constexpr std::string_view network_message = "couldn't reach the Loomtide servers";

/// The error record a command answers with for a failed request: `network` and `timeout`
/// become {network, "couldn't reach the Loomtide servers"}, `cancelled` becomes
/// {cancelled, "paused"}, anything else stays as it is.
Error command_error(Error error);

/// {http, "error decoding response body: " + the reader's message}: a body that arrived whole
/// but is not what the caller expected.
Error decode_error(std::string_view reader_message);

/// True for the failure of an answer whose body was larger than the request's `max_body`.
bool is_body_over_cap(const Error& error);

/// {http, "HTTP status client error (404 Not Found)"} (or "server" from 500): for callers
/// that treat a status of 400 to 599 as a failure of the request.
Error status_error(int status);

/// "503 Service Unavailable": the status code, a blank and its standard reason phrase, or
/// "<unknown status code>" for a code without one.
std::string status_text(int status);

}  // namespace lt::http
