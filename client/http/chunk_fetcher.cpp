/*
 * Adapts the engine's chunk-fetching interface to the shared HTTP client: request() builds one
 * request shape for both calls, get() returns the whole body with its status, and get_streamed()
 * hands the body to a sink and returns only the status. Transport failures become command errors;
 * HTTP statuses are returned, not judged, and status_error() turns one into the same error shape.
 */
#include "client/http/chunk_fetcher.h"

namespace lt::http {

namespace {
// Below this average over a stall window an attempt counts as stalled, so that a server that
// trickles bytes can't keep an attempt, and with it a pause, waiting for ever.
constexpr std::uint64_t min_chunk_bytes_per_second = 1024;

}  // namespace

HttpRequest HttpChunkFetcher::request(const std::string& url, std::size_t max_body,
                                      std::chrono::milliseconds stall_timeout,
                                      std::stop_token stop) const {
    HttpRequest request;
    request.url = url;
    request.max_body = max_body;
    request.stall_timeout = stall_timeout;
    // Together with the stall timeout this ends an attempt that only trickles; time_limit_ caps
    // the whole request however fast it runs.
    request.min_bytes_per_second = min_chunk_bytes_per_second;
    request.max_duration = time_limit_;
    request.stop = std::move(stop);
    return request;
}

Result<engine::FetchedBody> HttpChunkFetcher::get(const std::string& url, std::size_t max_body,
                                                  std::chrono::milliseconds stall_timeout,
                                                  std::stop_token stop, std::string buffer) const {
    auto answer =
        client_.send(request(url, max_body, stall_timeout, std::move(stop)), std::move(buffer));
    if (!answer)
        return fail(command_error(std::move(answer).error()));
    // A non-success status is not a failure here; the caller checks it and may call status_error.
    return engine::FetchedBody{answer->status, std::move(answer->body)};
}

Result<int> HttpChunkFetcher::get_streamed(const std::string& url, std::size_t max_body,
                                           std::chrono::milliseconds stall_timeout,
                                           std::stop_token stop,
                                           const engine::ChunkSink& sink) const {
    auto answer = client_.stream(request(url, max_body, stall_timeout, std::move(stop)), sink);
    if (!answer)
        return fail(command_error(std::move(answer).error()));
    // Only the status comes back; the bytes have already gone to the sink.
    return answer->status;
}

Error HttpChunkFetcher::status_error(int status) const {
    return command_error(http::status_error(status));
}

}  // namespace lt::http
