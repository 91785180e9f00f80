#pragma once

// Chunk requests through the launcher's one HTTP client (no session token is sent). It joins
// the install engine, which knows nothing of HTTP, to the HTTP client: the engine and
// loomtide-publish link neither this nor libcurl.

#include "client/engine/chunk_download.h"
#include "client/http/http.h"

namespace lt::http {

class HttpChunkFetcher final : public engine::ChunkFetcher {
public:
    /// `client` outlives the fetcher.
    explicit HttpChunkFetcher(const HttpClient& client) : client_(client) {}

    Result<engine::FetchedBody> get(const std::string& url, std::size_t max_body,
                                    std::chrono::milliseconds stall_timeout, std::stop_token stop,
                                    std::string buffer) const override;
    Result<int> get_streamed(const std::string& url, std::size_t max_body,
                             std::chrono::milliseconds stall_timeout, std::stop_token stop,
                             const engine::ChunkSink& sink) const override;
    Error status_error(int status) const override;

private:
    const HttpClient& client_;
};

}  // namespace lt::http
