#include "client/http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "core/text.h"

namespace lt::http {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// What the callbacks of one transfer share with the loop that drives it. Everything runs on
// the sending thread (the callbacks are called from inside curl_multi_perform).
struct Transfer {
    const HttpRequest* request = nullptr;
    CURL* easy = nullptr;
    std::string body;
    Clock::time_point last_activity;
    curl_off_t last_dl = 0;
    curl_off_t last_ul = 0;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    if (t->body.size() + n > t->request->max_body) {
        t->too_large = true;
        return 0;  // anything but n ends the transfer with CURLE_WRITE_ERROR
    }
    if (t->body.empty() && t->easy) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0 && static_cast<std::uint64_t>(length) <= t->request->max_body)
            t->body.reserve(static_cast<std::size_t>(length));
    }
    t->body.append(data, n);
    return n;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->last_activity = Clock::now();
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->last_activity = Clock::now();
    }
    return t->request->stop.stop_requested() ? 1 : 0;
}

void remove_all(std::string& text, std::string_view what) {
    if (what.empty())
        return;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos))
        text.replace(pos, what.size(), "");
}

HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
            return HttpErrorKind::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::timeout;
        default:
            return HttpErrorKind::other;
    }
}

bool has_http_scheme(std::string_view url) {
    return starts_with_ascii_nocase(url, "http://") || starts_with_ascii_nocase(url, "https://");
}

bool is_control(char c, bool tab_allowed) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && !(tab_allowed && c == '\t')) || byte == 0x7f;
}

bool is_clean_header(const HttpHeader& header) {
    return !header.name.empty() && std::none_of(header.name.begin(), header.name.end(), [](char c) {
        return is_control(c, false) || c == ':' || c == ' ';
    }) && std::none_of(header.value.begin(), header.value.end(), [](char c) {
        return is_control(c, true);
    });
}

HttpError build_error(std::string cause) {
    return HttpError{
        HttpErrorKind::other, "error building request", {std::move(cause)}, std::nullopt};
}

std::string size_text(std::uint64_t bytes) {
    if (bytes % (1u << 20) == 0)
        return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

}  // namespace

HttpError HttpError::decode(std::string reader_message) {
    HttpError error;
    error.description = "error decoding response body";
    error.causes.push_back(std::move(reader_message));
    return error;
}

HttpError HttpError::from_status(int status) {
    HttpError error;
    const char* side = status >= 500 ? "server" : "client";
    error.description = fmt::format("HTTP status {} error ({})", side, status_text(status));
    error.status = status;
    return error;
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
    request.headers.push_back({"Content-Type", std::move(content_type)});
    request.body = std::move(body);
    return request;
}

struct HttpClient::Shared {
    HttpClientOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

    // Idle multi handles, each keeping its own pool of open connections. libcurl cannot share
    // one connection cache between threads, so a request borrows a whole multi handle.
    std::mutex idle_mutex;
    std::vector<CURLM*> idle;

    ~Shared() {
        for (CURLM* multi : idle) curl_multi_cleanup(multi);
        if (share != nullptr)
            curl_share_cleanup(share);
    }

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

    void give_back(CURLM* multi) {
        std::scoped_lock lock(idle_mutex);
        if (idle.size() < 16)
            idle.push_back(multi);
        else
            curl_multi_cleanup(multi);
    }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

}  // namespace

tl::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK)
        return tl::make_unexpected(std::string(curl_easy_strerror(global)));

    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    shared->share = curl_share_init();
    if (shared->share == nullptr)
        return tl::make_unexpected(std::string("cannot create a libcurl share handle"));
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, &shared->share_locks);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return HttpClient(std::move(shared));
}

const HttpClientOptions& HttpClient::options() const {
    return shared_->options;
}

HttpResult HttpClient::send(const HttpRequest& request) const {
    return send(request, std::string());
}

HttpResult HttpClient::send(const HttpRequest& request, std::string buffer) const {
    const HttpClientOptions& options = shared_->options;
    if (request.stop.stop_requested())
        return tl::make_unexpected(
            HttpError{HttpErrorKind::cancelled, "request cancelled", {}, std::nullopt});
    // libcurl would guess http:// for an address without a scheme and send the request, a
    // session token included, in the clear.
    if (!has_http_scheme(request.url))
        return tl::make_unexpected(build_error("the URL has no http or https scheme"));
    for (const auto* list : {&options.default_headers, &request.headers})
        for (const HttpHeader& h : *list)
            if (!is_clean_header(h))
                return tl::make_unexpected(
                    build_error("a header name or value holds a control character"));
    EasyPtr easy(curl_easy_init());
    if (!easy)
        return tl::make_unexpected(HttpError{HttpErrorKind::other,
                                             "error sending request",
                                             {"cannot create a libcurl handle"},
                                             std::nullopt});

    Transfer transfer;
    transfer.request = &request;
    transfer.body = std::move(buffer);
    transfer.body.clear();
    transfer.easy = easy.get();
    transfer.last_activity = Clock::now();
    std::array<char, CURL_ERROR_SIZE> detail{};

    curl_slist* raw_headers = nullptr;
    for (const auto* list : {&options.default_headers, &request.headers})
        for (const HttpHeader& h : *list)
            raw_headers = curl_slist_append(raw_headers, (h.name + ": " + h.value).c_str());
    // No "Expect: 100-continue" round trip before a body.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    SlistPtr headers(raw_headers);

    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail.data());
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    const char* protocols = request.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    if (request.timeout)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    // Large answers (chunk frames of megabytes) come in fewer reads and callbacks.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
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
    if (request.body || request.method == "POST") {
        const std::string* body = request.body ? &*request.body : nullptr;
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0));
    }

    CURLM* multi = shared_->borrow();
    if (multi == nullptr)
        return tl::make_unexpected(HttpError{HttpErrorKind::other,
                                             "error sending request",
                                             {"cannot create a libcurl handle"},
                                             std::nullopt});
    if (CURLMcode added = curl_multi_add_handle(multi, e); added != CURLM_OK) {
        curl_multi_cleanup(multi);  // its state is unknown; never reuse it
        return tl::make_unexpected(HttpError{HttpErrorKind::other,
                                             "error sending request",
                                             {curl_multi_strerror(added)},
                                             std::nullopt});
    }

    enum class Ended { done, cancelled, stalled, too_slow, failed } ended = Ended::done;
    CURLcode result = CURLE_OK;
    CURLMcode multi_error = CURLM_OK;
    {
        // Setting the stop token wakes the poll below at once.
        std::stop_callback wake(request.stop, [multi] { curl_multi_wakeup(multi); });
        // The minimum rate is judged over whole windows of `stall_timeout`.
        Clock::time_point window_start = Clock::now();
        curl_off_t window_bytes = 0;
        for (;;) {
            int running = 0;
            multi_error = curl_multi_perform(multi, &running);
            if (multi_error != CURLM_OK) {
                ended = Ended::failed;
                break;
            }
            if (running == 0)
                break;
            if (request.stop.stop_requested()) {
                ended = Ended::cancelled;
                break;
            }
            const auto now = Clock::now();
            const auto idle = now - transfer.last_activity;
            if (idle >= request.stall_timeout) {
                ended = Ended::stalled;
                break;
            }
            if (request.min_bytes_per_second > 0 && now - window_start >= request.stall_timeout) {
                const curl_off_t moved = transfer.last_dl + transfer.last_ul - window_bytes;
                const auto seconds = std::chrono::duration<double>(now - window_start).count();
                if (static_cast<double>(moved) <
                    static_cast<double>(request.min_bytes_per_second) * seconds) {
                    ended = Ended::too_slow;
                    break;
                }
                window_start = now;
                window_bytes = transfer.last_dl + transfer.last_ul;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(request.stall_timeout - idle);
            const int wait_ms =
                static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 1000));
            curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
        }
    }
    if (ended == Ended::done) {
        int pending = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &pending))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e)
                result = msg->data.result;
    }
    curl_multi_remove_handle(multi, e);
    if (ended == Ended::failed)
        curl_multi_cleanup(multi);  // its state is unknown; never reuse it
    else
        shared_->give_back(multi);

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);

    if (ended == Ended::done && result == CURLE_OK)
        return HttpResponse{static_cast<int>(status), std::move(transfer.body)};

    HttpError error;
    // A failure while following a redirect (the next server refused the connection, say) came
    // before any final answer: the redirect's own status says nothing about it.
    const bool answered = status > 0 && !(status >= 300 && status < 400) &&
                          !(ended == Ended::done && kind_of(result) == HttpErrorKind::connect);
    if (answered)
        error.status = static_cast<int>(status);
    error.description = answered ? "error reading response body" : "error sending request";
    if (ended == Ended::cancelled ||
        (result == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested())) {
        error.kind = HttpErrorKind::cancelled;
        error.description = "request cancelled";
    } else if (ended == Ended::stalled) {
        error.kind = HttpErrorKind::timeout;
        error.causes.push_back(
            fmt::format("no data moved for {} ms", request.stall_timeout.count()));
    } else if (ended == Ended::too_slow) {
        error.kind = HttpErrorKind::timeout;
        error.causes.push_back(fmt::format("less than {} bytes a second moved for {} ms",
                                           request.min_bytes_per_second,
                                           request.stall_timeout.count()));
    } else if (ended == Ended::failed) {
        error.causes.push_back(curl_multi_strerror(multi_error));
    } else if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) {
        error.description = "error reading response body";
        error.causes.push_back(
            fmt::format("the response body is larger than {}", size_text(request.max_body)));
    } else {
        error.kind = kind_of(result);
        error.causes.push_back(curl_easy_strerror(result));
        std::string text(detail.data());
        remove_all(text, request.url);
        if (!text.empty() && text != error.causes.back())
            error.causes.push_back(std::move(text));
    }
    return tl::make_unexpected(std::move(error));
}

std::string status_text(int status) {
    const char* reason = nullptr;
    switch (status) {
        case 100:
            reason = "Continue";
            break;
        case 101:
            reason = "Switching Protocols";
            break;
        case 102:
            reason = "Processing";
            break;
        case 200:
            reason = "OK";
            break;
        case 201:
            reason = "Created";
            break;
        case 202:
            reason = "Accepted";
            break;
        case 203:
            reason = "Non Authoritative Information";
            break;
        case 204:
            reason = "No Content";
            break;
        case 205:
            reason = "Reset Content";
            break;
        case 206:
            reason = "Partial Content";
            break;
        case 207:
            reason = "Multi-Status";
            break;
        case 208:
            reason = "Already Reported";
            break;
        case 226:
            reason = "IM Used";
            break;
        case 300:
            reason = "Multiple Choices";
            break;
        case 301:
            reason = "Moved Permanently";
            break;
        case 302:
            reason = "Found";
            break;
        case 303:
            reason = "See Other";
            break;
        case 304:
            reason = "Not Modified";
            break;
        case 305:
            reason = "Use Proxy";
            break;
        case 307:
            reason = "Temporary Redirect";
            break;
        case 308:
            reason = "Permanent Redirect";
            break;
        case 400:
            reason = "Bad Request";
            break;
        case 401:
            reason = "Unauthorized";
            break;
        case 402:
            reason = "Payment Required";
            break;
        case 403:
            reason = "Forbidden";
            break;
        case 404:
            reason = "Not Found";
            break;
        case 405:
            reason = "Method Not Allowed";
            break;
        case 406:
            reason = "Not Acceptable";
            break;
        case 407:
            reason = "Proxy Authentication Required";
            break;
        case 408:
            reason = "Request Timeout";
            break;
        case 409:
            reason = "Conflict";
            break;
        case 410:
            reason = "Gone";
            break;
        case 411:
            reason = "Length Required";
            break;
        case 412:
            reason = "Precondition Failed";
            break;
        case 413:
            reason = "Payload Too Large";
            break;
        case 414:
            reason = "URI Too Long";
            break;
        case 415:
            reason = "Unsupported Media Type";
            break;
        case 416:
            reason = "Range Not Satisfiable";
            break;
        case 417:
            reason = "Expectation Failed";
            break;
        case 418:
            reason = "I'm a teapot";
            break;
        case 421:
            reason = "Misdirected Request";
            break;
        case 422:
            reason = "Unprocessable Entity";
            break;
        case 423:
            reason = "Locked";
            break;
        case 424:
            reason = "Failed Dependency";
            break;
        case 426:
            reason = "Upgrade Required";
            break;
        case 428:
            reason = "Precondition Required";
            break;
        case 429:
            reason = "Too Many Requests";
            break;
        case 431:
            reason = "Request Header Fields Too Large";
            break;
        case 451:
            reason = "Unavailable For Legal Reasons";
            break;
        case 500:
            reason = "Internal Server Error";
            break;
        case 501:
            reason = "Not Implemented";
            break;
        case 502:
            reason = "Bad Gateway";
            break;
        case 503:
            reason = "Service Unavailable";
            break;
        case 504:
            reason = "Gateway Timeout";
            break;
        case 505:
            reason = "HTTP Version Not Supported";
            break;
        case 506:
            reason = "Variant Also Negotiates";
            break;
        case 507:
            reason = "Insufficient Storage";
            break;
        case 508:
            reason = "Loop Detected";
            break;
        case 510:
            reason = "Not Extended";
            break;
        case 511:
            reason = "Network Authentication Required";
            break;
        default:
            break;
    }
    return fmt::format("{} {}", status, reason != nullptr ? reason : "<unknown status code>");
}

Error to_error(HttpError error) {
    switch (error.kind) {
        case HttpErrorKind::connect:
        case HttpErrorKind::timeout:
            return Error{"network", std::string(network_message)};
        case HttpErrorKind::cancelled:
            return Error{"cancelled", "paused"};
        case HttpErrorKind::other:
            break;
    }
    std::string message = std::move(error.description);
    for (const std::string& cause : error.causes) message = fmt::format("{}: {}", message, cause);
    return Error{"http", std::move(message)};
}

}  // namespace lt::http
