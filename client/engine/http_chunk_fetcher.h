#pragma once

// Chunk requests through the launcher's one HTTP client (no session token is sent).

#include "client/api/http.h"
#include "client/engine/chunk_download.h"

namespace lt::engine {

class HttpChunkFetcher final : public ChunkFetcher {
public:
    /// `client` outlives the fetcher.
    explicit HttpChunkFetcher(const api::HttpClient& client) : client_(client) {}

    Result<FetchedBody> get(const std::string& url, std::size_t max_body,
                            std::chrono::milliseconds stall_timeout,
                            std::stop_token stop) const override;
    Error status_error(int status) const override;

private:
    const api::HttpClient& client_;
};

}  // namespace lt::engine
