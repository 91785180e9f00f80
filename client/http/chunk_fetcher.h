#pragma once

// Chunk requests through the launcher's one HTTP client (no session token is sent). It joins
// the install engine, which knows nothing of HTTP, to the HTTP client: the engine and
// loomtide-publish link neither this nor libcurl.

#include "client/engine/chunk_download.h"
#include "client/http/http.h"

namespace lt::http {

/// How long one chunk request may take in all: a 4 MiB frame at a few kilobytes a second.
inline constexpr std::chrono::milliseconds chunk_time_limit = std::chrono::minutes(10);

class HttpChunkFetcher final : public engine::ChunkFetcher {
public:
    /// `client` outlives the fetcher. Each request ends after `time_limit`, however its bytes
    /// come, so a store that trickles can't hold a chunk (and the job) for an hour.
    explicit HttpChunkFetcher(const HttpClient& client,
                              std::chrono::milliseconds time_limit = chunk_time_limit)
        : client_(client), time_limit_(time_limit) {}

    Result<engine::FetchedBody> get(const std::string& url, std::size_t max_body,
                                    std::chrono::milliseconds stall_timeout, std::stop_token stop,
                                    std::string buffer) const override;
    Result<int> get_streamed(const std::string& url, std::size_t max_body,
                             std::chrono::milliseconds stall_timeout, std::stop_token stop,
                             const engine::ChunkSink& sink) const override;
    Error status_error(int status) const override;

private:
    HttpRequest request(const std::string& url, std::size_t max_body,
                        std::chrono::milliseconds stall_timeout, std::stop_token stop) const;

    const HttpClient& client_;
    std::chrono::milliseconds time_limit_;
};

}  // namespace lt::http
