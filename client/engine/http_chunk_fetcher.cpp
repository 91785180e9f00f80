/*
 * Sends a chunk request through the shared HTTP client and turns its failures, and any status the
 * caller rejects, into the launcher's API errors.
 */
#include "client/engine/http_chunk_fetcher.h"

#include "client/api/error.h"

namespace lt::engine {

Result<FetchedBody> HttpChunkFetcher::get(const std::string& url, std::size_t max_body,
                                          std::chrono::milliseconds stall_timeout,
                                          std::stop_token stop) const {
    api::HttpRequest request;
    request.url = url;
    request.max_body = max_body;
    request.stall_timeout = stall_timeout;
    request.stop = std::move(stop);
    auto answer = client_.send(request);
    // A failed send becomes an API error; otherwise the status comes back with the body, whatever
    // it is, for the caller to judge.
    if (!answer)
        return fail(api::api_error_from_http(std::move(answer).error()));
    return FetchedBody{answer->status, std::move(answer->body)};
}

Error HttpChunkFetcher::status_error(int status) const {
    return api::api_error_from_http(api::HttpError::from_status(status));
}

}  // namespace lt::engine
