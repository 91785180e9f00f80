#include "client/http/chunk_fetcher.h"

namespace lt::http {

Result<engine::FetchedBody> HttpChunkFetcher::get(const std::string& url, std::size_t max_body,
                                                  std::chrono::milliseconds stall_timeout,
                                                  std::stop_token stop, std::string buffer) const {
    HttpRequest request;
    request.url = url;
    request.max_body = max_body;
    request.stall_timeout = stall_timeout;
    request.stop = std::move(stop);
    auto answer = client_.send(request, std::move(buffer));
    if (!answer)
        return fail(to_error(std::move(answer).error()));
    return engine::FetchedBody{answer->status, std::move(answer->body)};
}

Error HttpChunkFetcher::status_error(int status) const {
    return to_error(HttpError::from_status(status));
}

}  // namespace lt::http
