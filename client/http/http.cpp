/*
 * Sends HTTP requests through libcurl and turns each outcome into an HttpExchange: a status, and
 * either a body or an Error whose code is network, timeout, cancelled or http. send, stream and
 * exchange all go through perform. perform rejects bad URLs and headers, then either runs one hop
 * and lets libcurl follow redirects, or, for a request with credentials, runs one hop per redirect
 * and checks each location's origin against the first. hop wires the Transfer callbacks to a fresh
 * easy handle, drives it with run_transfer on a multi handle borrowed from Shared, returns that
 * handle, and hands any failure to classify. Shared holds the options, a share handle for DNS and
 * TLS sessions with its locks, and up to 16 idle multi handles used by every copy of the client.
 */
#include "client/http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <utility>

#include "core/text.h"
#include "core/unique_ptr.h"

namespace lt::http {

namespace {

using Clock = std::chrono::steady_clock;

using EasyPtr = UniquePtr<CURL, curl_easy_cleanup>;
using SlistPtr = UniquePtr<curl_slist, curl_slist_free_all>;

// What the callbacks of one transfer share with the loop that drives it. Everything runs on
// the sending thread (the callbacks are called from inside curl_multi_perform).
struct Transfer {
    // The hop's request; the callbacks read its max_body and stop token through it, so it must
    // outlive the transfer.
    const HttpRequest* request = nullptr;
    // The callbacks read the current status and the announced Content-Length through it.
    CURL* easy = nullptr;
    std::string body;
    // Moved forward by the body and header callbacks, and by progress calls that report new bytes;
    // run_transfer measures the stall from it.
    Clock::time_point last_activity;
    // The last byte counts progress reported; run_transfer sums both directions for the
    // minimum-rate guard.
    curl_off_t last_dl = 0;
    curl_off_t last_ul = 0;
    // Set by any callback that sees a byte count pass max_body; classify then reports the fixed
    // over-cap error.
    bool too_large = false;
    // Streaming: the body goes to the sink instead of `body`.
    const BodySink* sink = nullptr;
    // Bytes handed to the sink so far, checked against max_body before each piece.
    std::uint64_t streamed = 0;
    // Set when the sink returned false; classify reports it as a refused body.
    bool refused = false;
    // Redirects are followed by the caller, so their bodies are nobody's.
    bool drop_redirect_bodies = false;
    // Redirect bytes thrown away during this hop, held to the same cap as a body.
    std::uint64_t dropped = 0;
    // Between a status line and the blank line that ends its headers.
    bool in_headers = false;
};

// Only these statuses make hop report a location and have their bodies dropped; 300, 304 and 305
// come back as ordinary answers.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Checks the cap before calling the sink. With max_body 100 and 90 bytes streamed, a 20-byte piece
// is refused without reaching the sink. Returning 0 makes libcurl end the transfer with a write
// error.
size_t to_sink(Transfer* t, char* data, size_t n) {
    if (t->streamed + n > t->request->max_body) {
        t->too_large = true;
        return 0;
    }
    t->streamed += n;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!(*t->sink)(static_cast<int>(status), std::string_view(data, n))) {
        t->refused = true;
        return 0;
    }
    return n;
}

// libcurl's write callback. When hop follows redirects itself, it counts and discards the pieces
// of a redirect answer. Otherwise each piece goes to the sink or onto body, and every path is
// bounded by max_body.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The piece's length in bytes.
    const size_t n = size * count;
    t->last_activity = Clock::now();
    if (t->drop_redirect_bodies) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (is_redirect(status)) {
            // Nobody reads it, yet it counts against the cap: a redirect must not stream on
            // without end.
            t->dropped += n;
            if (t->dropped > t->request->max_body) {
                t->too_large = true;
                return 0;
            }
            return n;
        }
    }
    if (t->sink != nullptr)
        return to_sink(t, data, n);
    if (t->body.size() + n > t->request->max_body) {
        t->too_large = true;
        return 0;  // anything but n ends the transfer with CURLE_WRITE_ERROR
    }
    // On the first piece, reserves the announced Content-Length so a large body grows in one
    // allocation. An unknown length (-1), or one above the cap, reserves nothing.
    if (t->body.empty() && t->easy) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0 && static_cast<std::uint64_t>(length) <= t->request->max_body)
            t->body.reserve(static_cast<std::size_t>(length));
    }
    t->body.append(data, n);
    return n;
}

// libcurl's header callback, called once per header line, status lines included. It tracks whether
// the transfer is inside a header block, which is how classify tells a header failure from a body
// failure. Each interim or redirect answer opens and closes its own block.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    t->last_activity = Clock::now();
    if (line.starts_with("HTTP/"))
        t->in_headers = true;
    else if (line == "\r\n" || line == "\n")
        t->in_headers = false;
    // Returning the whole length accepts the line; any other value would abort the transfer.
    return line.size();
}

// libcurl's progress callback. A non-zero return aborts with CURLE_ABORTED_BY_CALLBACK; classify
// then tells cancellation from the cap by the stop token and too_large.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // The bodies of redirects that libcurl follows itself never reach on_body, yet are read.
    if (dlnow > 0 && static_cast<std::uint64_t>(dlnow) > t->request->max_body) {
        t->too_large = true;
        return 1;
    }
    // libcurl also calls this when nothing moves. Only a changed counter counts as activity, or
    // the stall guard could never fire.
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->last_activity = Clock::now();
    }
    return t->request->stop.stop_requested() ? 1 : 0;
}

// The search resumes where the removed copy began, so nothing already checked is searched again.
// Removing "ab" from "xabyab" leaves "xy". An empty `what` would match at the same place for ever,
// hence the early return.
void remove_all(std::string& text, std::string_view what) {
    if (what.empty())
        return;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos))
        text.replace(pos, what.size(), "");
}

constexpr std::string_view code_network = "network";
constexpr std::string_view code_timeout = "timeout";
constexpr std::string_view code_cancelled = "cancelled";
constexpr std::string_view code_http = "http";

// Only resolve, connect and TLS failures are network, which classify also reads as "no answer
// came". libcurl's own time-out is timeout, and any other result is http.
std::string_view code_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return code_network;
        case CURLE_OPERATION_TIMEDOUT:
            return code_timeout;
        default:
            return code_http;
    }
}

// "description: cause: cause ...", outermost first.
Error failure(std::string_view code, std::string description,
              std::initializer_list<std::string_view> causes = {}) {
    // Joins the causes after the description in order, so {"Timeout", "detail"} gives "error
    // sending request: Timeout: detail".
    for (std::string_view cause : causes) {
        description += ": ";
        description += cause;
    }
    return Error{std::string(code), std::move(description)};
}

// The status stays empty unless classify passes one it kept.
HttpExchange failed(Error error, std::optional<int> status = std::nullopt) {
    return HttpExchange{status, fail(std::move(error))};
}

bool has_http_scheme(std::string_view url) {
    return starts_with_ascii_nocase(url, "http://") || starts_with_ascii_nocase(url, "https://");
}

// Control bytes are those below 0x20, plus DEL. Tab is allowed only where the caller says so, and
// bytes above 0x7f pass.
bool is_control(char c, bool tab_allowed) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && !(tab_allowed && c == '\t')) || byte == 0x7f;
}

// A name must be non-empty and free of control bytes, colons and spaces. A value may hold tabs but
// no other control byte, so neither can carry a CR or LF that starts a new header line.
bool is_clean_header(const HttpHeader& header) {
    return !header.name.empty() && std::none_of(header.name.begin(), header.name.end(), [](char c) {
        return is_control(c, false) || c == ':' || c == ' ';
    }) && std::none_of(header.value.begin(), header.value.end(), [](char c) {
        return is_control(c, true);
    });
}

Error build_error(std::string_view cause) {
    return failure(code_http, "error building request", {cause});
}

constexpr std::string_view body_over_cap_text =
    "error reading response body: the response body is larger than ";

// Whole mebibytes print as "256 MiB"; any other size prints exactly, as in "1000000 bytes".
std::string size_text(std::uint64_t bytes) {
    if (bytes % (1u << 20) == 0)
        return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

}  // namespace

Error decode_error(std::string_view reader_message) {
    return failure(code_http, "error decoding response body", {reader_message});
}

// Recognises the over-cap error by the fixed prefix classify writes with the http code, whatever
// size follows it.
bool is_body_over_cap(const Error& error) {
    return error.code == code_http && error.message.starts_with(body_over_cap_text);
}

// Every status below 500 is called a client error; 404 gives "HTTP status client error (404 Not
// Found)".
Error status_error(int status) {
    const char* side = status >= 500 ? "server" : "client";
    return failure(code_http, fmt::format("HTTP status {} error ({})", side, status_text(status)));
}

HttpRequest HttpRequest::get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

HttpRequest HttpRequest::post(std::string url, std::string body, std::string content_type) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    // The content type goes in as an ordinary header, so refuse checks it like any other.
    request.headers.push_back({"Content-Type", std::move(content_type)});
    request.body = std::move(body);
    return request;
}

struct HttpClient::Shared {
    HttpClientOptions options;
    CURLSH* share = nullptr;
    // One mutex per kind of shared data, indexed by curl_lock_data. The lock callbacks reach it
    // through the share's user-data pointer, which stays valid because Shared lives behind a
    // shared_ptr and never moves.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    // Idle multi handles, each keeping its own pool of open connections. libcurl cannot share
    // one connection cache between threads, so a request borrows a whole multi handle.
    std::mutex idle_mutex;
    // Borrowed handles are never in this list: a hop either returns its handle or cleans it up.
    std::vector<CURLM*> idle;

    // Runs when the last copy of the client lets go of Shared; only idle handles are left to clean
    // up by then.
    ~Shared() {
        for (CURLM* multi : idle) curl_multi_cleanup(multi);
        if (share != nullptr)
            curl_share_cleanup(share);
    }

    // The lock is dropped before curl_multi_init, so creating a handle does not hold up other
    // threads. A null return means libcurl could not create a handle, and hop reports it.
    CURLM* borrow() {
        {
            std::scoped_lock lock(idle_mutex);
            if (!idle.empty()) {
                CURLM* multi = idle.back();
                idle.pop_back();
                return multi;
            }
        }
        return curl_multi_init();
    }

    // At most 16 handles stay idle; any further handle returned is cleaned up, closing its
    // connections.
    void give_back(CURLM* multi) {
        std::scoped_lock lock(idle_mutex);
        if (idle.size() < 16)
            idle.push_back(multi);
        else
            curl_multi_cleanup(multi);
    }
};

namespace {

// Every access kind takes the same exclusive lock; at() throws rather than index past the array.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

}  // namespace

// curl_global_init runs once per process and its result is remembered, so a failed init fails
// every later create as well.
Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK)
        return fail("http", curl_easy_strerror(global));

    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    shared->share = curl_share_init();
    if (shared->share == nullptr)
        return fail("http", "cannot create a libcurl share handle");
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, &shared->share_locks);
    // Only DNS results and TLS sessions are shared across threads; open connections stay with each
    // multi handle.
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return HttpClient(std::move(shared));
}

const HttpClientOptions& HttpClient::options() const {
    return shared_->options;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    // An empty buffer gives the body no capacity to reuse.
    return send(request, std::string());
}

namespace {

// Why the transfer loop stopped; `done` means libcurl finished the transfer, well or not.
enum class Ended { done, cancelled, stalled, too_slow, failed };

// result is read only when ended is done, and multi_error only when it is failed. hop fills in
// status after the loop.
struct Outcome {
    Ended ended = Ended::done;
    CURLcode result = CURLE_OK;
    CURLMcode multi_error = CURLM_OK;
    long status = 0;
};

// With ten allowed, perform fails on the eleventh redirect, matching the CURLOPT_MAXREDIRS limit
// libcurl enforces when it follows redirects itself.
constexpr int max_redirects = 10;

// Where a request goes, as far as who may see it: scheme, host and port.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

using UrlPtr = UniquePtr<CURLU, curl_url_cleanup>;

// Copies the part out of libcurl's allocation and frees it; a part libcurl cannot give yields
// nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr)
        return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// The origin of an absolute http or https URL, the letter case of scheme and host folded.
std::optional<Origin> origin_of(const std::string& text) {
    UrlPtr url(curl_url());
    // No base URL is set, so a relative or unparsable location fails here, and perform then
    // refuses the redirect.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
    auto host = url_part(url.get(), CURLUPART_HOST, 0);
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port)
        return std::nullopt;
    return Origin{ascii_lowered(*scheme), ascii_lowered(*host), *port};
}

// https anywhere; plain http only to this computer, where nobody on the way can listen.
bool may_carry_credentials(const Origin& origin) {
    if (origin.scheme == "https")
        return true;
    // Compared after lowering, so "LOCALHOST" passes. The IPv6 loopback is matched in its
    // bracketed form, and other 127.x addresses do not pass.
    return origin.scheme == "http" &&
           (origin.host == "127.0.0.1" || origin.host == "[::1]" || origin.host == "localhost");
}

Error redirect_error(std::string_view cause) {
    return failure(code_http, "error following redirect", {cause});
}

Error send_error(std::string_view cause) {
    return failure(code_http, "error sending request", {cause});
}

// Refuses what must not be sent at all, before any handle exists.
std::optional<Error> refuse(const HttpRequest& request, const HttpClientOptions& options) {
    // A stop set before sending fails at once, before any handle is created.
    if (request.stop.stop_requested())
        return failure(code_cancelled, "request cancelled");
    // libcurl would guess http:// for an address without a scheme and send the request, a
    // session token included, in the clear.
    if (!has_http_scheme(request.url))
        return build_error("the URL has no http or https scheme");
    // Default headers are checked as well, since header_list sends them with every request.
    for (const auto* list : {&options.default_headers, &request.headers})
        for (const HttpHeader& h : *list)
            if (!is_clean_header(h))
                return build_error("a header name or value holds a control character");
    return std::nullopt;
}

// Default headers first, then the request's own, each as one "name: value" line.
SlistPtr header_list(const HttpRequest& request, const HttpClientOptions& options) {
    curl_slist* raw = nullptr;
    for (const auto* list : {&options.default_headers, &request.headers})
        for (const HttpHeader& h : *list)
            raw = curl_slist_append(raw, (h.name + ": " + h.value).c_str());
    // No "Expect: 100-continue" round trip before a body.
    raw = curl_slist_append(raw, "Expect:");
    return SlistPtr(raw);
}

// The environment's exceptions to its proxy (CURLOPT_NOPROXY replaces them) and this computer's
// loopback addresses: a proxy's loopback is another computer's, and a development server's
// sign-in details would cross the proxy in the clear.
std::string no_proxy_list() {
    // Lower-case no_proxy wins; the upper-case form is read only when it is unset or empty.
    const char* named = std::getenv("no_proxy");
    if (named == nullptr || *named == '\0')
        named = std::getenv("NO_PROXY");
    std::string list = named != nullptr ? named : "";
    if (trim_white(list) == "*")
        return "*";
    if (!list.empty())
        list += ",";
    return list + "localhost,127.0.0.0/8,::1";
}

// libcurl copies string options such as the URL, user agent and proxy list. It does not copy the
// header list, the error buffer, the POSTFIELDS body or the transfer, so these must outlive the
// transfer.
void set_up(CURL* e, const HttpRequest& request, const HttpClientOptions& options, CURLSH* share,
            curl_slist* headers, Transfer& transfer, char* detail, bool follow) {
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which several threads sending at once
    // require.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    // The same list limits the redirects libcurl follows itself, so https_only also holds for
    // every hop it takes.
    const char* protocols = request.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // libcurl follows redirects only when hop is not asked to report them.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // HTTP/2 only where TLS negotiates it; plain http stays HTTP/1.1.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_list().c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    // For a credentialed request, perform has already set timeout to what is left of the whole
    // request, so this is the smaller of that and max_duration.
    const auto limit =
        request.timeout ? std::min(*request.timeout, request.max_duration) : request.max_duration;
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // A Content-Length above the cap makes libcurl fail with CURLE_FILESIZE_EXCEEDED before the
    // body arrives; classify reports it like too_large.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    // Large answers (chunk frames of megabytes) come in fewer reads and callbacks.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    // Without this, on_progress never runs and the cancellation, cap and rate checks lose their
    // input.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);

    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // A POST without a body sends an empty one rather than reading from standard input.
    if (request.body || request.method == "POST") {
        const std::string* body = request.body ? &*request.body : nullptr;
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0));
    }
}

// Drives the one transfer on `multi` until libcurl ends it or one of the request's own guards
// (stop token, stall, minimum rate) does.
Outcome run_transfer(CURLM* multi, CURL* e, const HttpRequest& request, const Transfer& transfer) {
    Outcome outcome;
    {
        // Setting the stop token wakes the poll below at once.
        std::stop_callback wake(request.stop, [multi] { curl_multi_wakeup(multi); });
        // The minimum rate is judged over whole windows of `stall_timeout`.
        Clock::time_point window_start = Clock::now();
        curl_off_t window_bytes = 0;
        for (;;) {
            int running = 0;
            // All callbacks run inside this call, on this thread.
            outcome.multi_error = curl_multi_perform(multi, &running);
            if (outcome.multi_error != CURLM_OK) {
                outcome.ended = Ended::failed;
                break;
            }
            // libcurl has finished, well or not; ended stays done and the result is read below.
            if (running == 0)
                break;
            if (request.stop.stop_requested()) {
                outcome.ended = Ended::cancelled;
                break;
            }
            const auto now = Clock::now();
            const auto idle = now - transfer.last_activity;
            if (idle >= request.stall_timeout) {
                outcome.ended = Ended::stalled;
                break;
            }
            // With the defaults of 120000 ms and 256 bytes a second, a window that moves fewer
            // than 30720 bytes in both directions together fails. Otherwise a new window starts
            // from the current totals.
            if (request.min_bytes_per_second > 0 && now - window_start >= request.stall_timeout) {
                const curl_off_t moved = transfer.last_dl + transfer.last_ul - window_bytes;
                const auto seconds = std::chrono::duration<double>(now - window_start).count();
                if (static_cast<double>(moved) <
                    static_cast<double>(request.min_bytes_per_second) * seconds) {
                    outcome.ended = Ended::too_slow;
                    break;
                }
                window_start = now;
                window_bytes = transfer.last_dl + transfer.last_ul;
            }
            // Sleeps until just past the stall deadline, clamped to between 1 and 1000 ms. The
            // stall check thus runs right after it could fire, and the rate and stop checks run at
            // least once a second.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(request.stall_timeout - idle);
            const int wait_ms =
                static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 1000));
            curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
        }
    }
    if (outcome.ended == Ended::done) {
        int pending = 0;
        // The handle is the only one on this multi handle, yet the queue is drained fully so none
        // of its messages is left for the next borrower.
        while (CURLMsg* msg = curl_multi_info_read(multi, &pending))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e)
                outcome.result = msg->data.result;
    }
    return outcome;
}

// Checks in a fixed order: an overlong header line first, then cancellation, the stall and rate
// guards, a multi failure, the cap, the sink's refusal, and last libcurl's own result.
HttpExchange classify(const Outcome& outcome, const HttpRequest& request, const Transfer& transfer,
                      const char* detail) {
    const Ended ended = outcome.ended;
    const long status = outcome.status;
    const CURLcode result = outcome.result;
    // A failure while following a redirect (the next server refused the connection, say) came
    // before any final answer: the redirect's own status says nothing about it.
    const bool answered = status > 0 && !(status >= 300 && status < 400) &&
                          !(ended == Ended::done && code_of(result) == code_network);
    const std::optional<int> kept =
        answered ? std::optional<int>(static_cast<int>(status)) : std::nullopt;
    std::string description = !answered             ? "error sending request"
                              : transfer.in_headers ? "error reading response headers"
                                                    : "error reading response body";
    // libcurl keeps one header line in a buffer of 100 KiB and says "Out of memory" when a line
    // outgrows it.
    if (result == CURLE_OUT_OF_MEMORY && (transfer.in_headers || status == 0))
        return failed(failure(code_http, "error reading response headers",
                              {"a header line is longer than 100 KiB"}),
                      kept);
    // An abort by the progress callback counts as cancelled when the stop token is set, even if
    // the loop never saw it.
    if (ended == Ended::cancelled ||
        (result == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested()))
        return failed(failure(code_cancelled, "request cancelled"), kept);
    if (ended == Ended::stalled)
        return failed(
            failure(code_timeout, std::move(description),
                    {fmt::format("no data moved for {} ms", request.stall_timeout.count())}),
            kept);
    if (ended == Ended::too_slow)
        return failed(
            failure(code_timeout, std::move(description),
                    {fmt::format("less than {} bytes a second moved for {} ms",
                                 request.min_bytes_per_second, request.stall_timeout.count())}),
            kept);
    if (ended == Ended::failed)
        return failed(
            failure(code_http, std::move(description), {curl_multi_strerror(outcome.multi_error)}),
            kept);
    // Gets no cause and no code mapping, so the message keeps the exact prefix is_body_over_cap
    // looks for, such as "...larger than 256 MiB".
    if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED)
        return failed(Error{std::string(code_http),
                            fmt::format("{}{}", body_over_cap_text, size_text(request.max_body))},
                      kept);
    if (transfer.refused)
        return failed(
            failure(code_http, "error reading response body", {"the receiver refused the body"}),
            kept);
    const std::string_view cause = curl_easy_strerror(result);
    // libcurl's error buffer may quote the URL; it is removed so no query value reaches the
    // message. The buffer is added as a second cause only when it says more than strerror.
    std::string text(detail);
    remove_all(text, request.url);
    if (text.empty() || text == cause)
        return failed(failure(code_of(result), std::move(description), {cause}), kept);
    return failed(failure(code_of(result), std::move(description), {cause, text}), kept);
}

}  // namespace

namespace {

Result<HttpResponse> response_of(HttpExchange exchange) {
    // A failed exchange gives up its status here; only exchange keeps it.
    if (!exchange.body)
        return fail(std::move(exchange.body).error());
    return HttpResponse{exchange.status.value_or(0), std::move(*exchange.body)};
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::string buffer) const {
    // The buffer's capacity is reused: hop moves it into the transfer and clears only its text.
    return response_of(perform(request, std::move(buffer), nullptr));
}

Result<HttpResponse> HttpClient::stream(const HttpRequest& request, const BodySink& sink) const {
    return response_of(perform(request, std::string(), &sink));
}

HttpExchange HttpClient::exchange(const HttpRequest& request) const {
    return perform(request, std::string(), nullptr);
}

HttpExchange HttpClient::perform(const HttpRequest& request, std::string body,
                                 const BodySink* sink) const {
    if (auto refused = refuse(request, shared_->options))
        return failed(std::move(*refused));
    // Without credentials one hop suffices, and libcurl follows any redirects within the protocol
    // limits.
    if (!request.credentials)
        return hop(request, std::move(body), sink, nullptr);

    // The secret goes to this origin and no other: a redirect is looked at before it is taken.
    const std::optional<Origin> origin = origin_of(request.url);
    if (!origin || !may_carry_credentials(*origin))
        return failed(
            build_error("sign-in details are sent over https only (or to this computer)"));
    // The request's time limits hold for all its hops together: a server that redirects just
    // before each hop's limit must not hold the caller ten times as long.
    const auto limit =
        request.timeout ? std::min(*request.timeout, request.max_duration) : request.max_duration;
    // One deadline for all hops. With a limit of 10000 ms and a first hop taking 4000 ms, the
    // second hop gets about 6000 ms.
    const Clock::time_point deadline = Clock::now() + limit;
    HttpRequest next_hop = request;
    for (int followed = 0;; ++followed) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return failed(failure(code_timeout, "error following redirect",
                                  {fmt::format("no answer within {} ms", limit.count())}));
        next_hop.timeout = left;
        std::string location;
        HttpExchange answer = hop(next_hop, std::move(body), sink, &location);
        // Only the first hop gets the caller's buffer; the moved-from string is reset so later
        // hops start from a known empty string.
        body = std::string();
        // A failure or a final answer ends the loop; hop sets location only for a successful hop
        // with a redirect status.
        if (!answer.body || location.empty())
            return answer;
        if (followed == max_redirects)
            return failed(redirect_error("too many redirects"));
        const std::optional<Origin> next = origin_of(location);
        // Any other origin, even http to https on the same host, fails before anything is sent
        // there.
        if (!next || !(*next == *origin))
            return failed(redirect_error(
                "the server sent a request that carries sign-in details on to another address"));
        // As browsers do: 303, and 301 or 302 after a POST, go on as a GET without the body.
        const int status = answer.status.value_or(0);
        // 303 always becomes a bodiless GET, and so do 301 and 302 after a POST. 307 and 308 keep
        // the method and body, and a 301 after a PUT stays a PUT.
        if (status == 303 || (next_hop.method == "POST" && status != 307 && status != 308)) {
            next_hop.method = "GET";
            next_hop.body.reset();
        }
        next_hop.url = std::move(location);
    }
}

HttpExchange HttpClient::hop(const HttpRequest& request, std::string body, const BodySink* sink,
                             std::string* redirect) const {
    const HttpClientOptions& options = shared_->options;
    EasyPtr easy(curl_easy_init());
    if (!easy)
        return failed(send_error("cannot create a libcurl handle"));

    Transfer transfer;
    transfer.request = &request;
    // Takes the caller's buffer for its capacity; clear drops its old text.
    transfer.body = std::move(body);
    transfer.body.clear();
    transfer.sink = sink;
    transfer.easy = easy.get();
    transfer.last_activity = Clock::now();
    // Redirect bodies are dropped only when perform follows redirects itself and nobody would read
    // them.
    transfer.drop_redirect_bodies = redirect != nullptr;
    // Zeroed so a transfer that writes no detail reads as an empty string in classify.
    std::array<char, CURL_ERROR_SIZE> detail{};
    SlistPtr headers = header_list(request, options);
    CURL* e = easy.get();
    set_up(e, request, options, shared_->share, headers.get(), transfer, detail.data(),
           redirect == nullptr);

    CURLM* multi = shared_->borrow();
    if (multi == nullptr)
        return failed(send_error("cannot create a libcurl handle"));
    if (CURLMcode added = curl_multi_add_handle(multi, e); added != CURLM_OK) {
        curl_multi_cleanup(multi);  // its state is unknown; never reuse it
        return failed(send_error(curl_multi_strerror(added)));
    }
    Outcome outcome = run_transfer(multi, e, request, transfer);
    // Removed before the multi handle is returned or cleaned, so the easy handle can be cleaned
    // when `easy` goes.
    curl_multi_remove_handle(multi, e);
    if (outcome.ended == Ended::failed)
        curl_multi_cleanup(multi);  // its state is unknown; never reuse it
    else
        shared_->give_back(multi);
    // Read after the loop, for the success path and for classify alike.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &outcome.status);

    // libcurl succeeded, so any status is an answer, 4xx and 5xx included.
    if (outcome.ended == Ended::done && outcome.result == CURLE_OK) {
        char* location = nullptr;
        // Only a redirect status with a location libcurl resolved is reported. The string belongs
        // to the easy handle, so it is copied before the handle goes; a redirect without Location
        // comes back as a plain answer.
        if (redirect != nullptr && is_redirect(outcome.status) &&
            curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location != nullptr)
            *redirect = location;
        return HttpExchange{static_cast<int>(outcome.status), std::move(transfer.body)};
    }
    return classify(outcome, request, transfer, detail.data());
}

namespace {

struct StatusReason {
    int status;
    std::string_view reason;
};

// Sorted by status for the lookup below.
constexpr StatusReason status_reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// lower_bound in status_text relies on this order.
static_assert(std::ranges::is_sorted(status_reasons, {}, &StatusReason::status));

}  // namespace

std::string status_text(int status) {
    const auto* found = std::ranges::lower_bound(status_reasons, status, {}, &StatusReason::status);
    if (found != std::end(status_reasons) && found->status == status)
        return fmt::format("{} {}", status, found->reason);
    return fmt::format("{} <unknown status code>", status);
}

Error command_error(Error error) {
    // Network and timeout errors lose their own message, so none of their causes reaches the user.
    // http errors pass through with theirs.
    if (error.code == code_network || error.code == code_timeout)
        return Error{"network", std::string(network_message)};
    if (error.code == code_cancelled)
        return Error{"cancelled", "paused"};
    return error;
}

}  // namespace lt::http
