/*
 * Fetches one URL with a fresh cpp-httplib client and maps the outcome onto the engine's error
 * kinds. The URL is split by hand into an origin and a path. A response callback rejects a
 * Content-Length above max_body before any body arrives. A content callback applies the same cap
 * to the bytes actually received. Both callbacks abort when the stop token fires.
 */
#include "tools/chunkstore/loopback_fetcher.h"

#include <httplib.h>

namespace lt::tools {

Result<engine::FetchedBody> LoopbackFetcher::get(const std::string& url, std::size_t max_body,
                                                 std::chrono::milliseconds stall_timeout,
                                                 std::stop_token stop) const {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        return fail("http", "builder error: relative URL without a base");
    const auto path_start = url.find('/', scheme_end + 3);
    const std::string origin = url.substr(0, path_start);
    const std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);

    httplib::Client client(origin);
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(stall_timeout);  // per receive: no byte for this long fails
    client.set_follow_location(true);

    engine::FetchedBody out;
    bool too_big = false;
    auto result = client.Get(
        path,
        [&](const httplib::Response& response) {
            out.status = response.status;
            if (response.has_header("Content-Length")) {
                const auto length = std::stoull(response.get_header_value("Content-Length"));
                if (length > max_body) {
                    too_big = true;
                    return false;
                }
                out.body.reserve(length);
            }
            return !stop.stop_requested();
        },
        [&](const char* data, std::size_t size) {
            if (out.body.size() + size > max_body) {
                too_big = true;
                return false;
            }
            out.body.append(data, size);
            return !stop.stop_requested();
        });
    // An aborted callback also makes result fail, so too_big and the stop token are checked first
    // to report the real cause.
    if (too_big)
        return fail("http", "error decoding response body: body too large");
    if (stop.stop_requested())
        return fail("cancelled", "paused");
    if (!result) {
        switch (result.error()) {
            case httplib::Error::Connection:
            case httplib::Error::ConnectionTimeout:
            case httplib::Error::Read:
                return fail("network", "couldn't reach the Loomtide servers");
            default:
                return fail("http", "error sending request: " + httplib::to_string(result.error()));
        }
    }
    return out;
}

Error LoopbackFetcher::status_error(int status) const {
    return Error{"http", "HTTP status " + std::to_string(status)};
}

}  // namespace lt::tools
