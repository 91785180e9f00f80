#pragma once

// A chunk fetcher on cpp-httplib's client, for tests and benchmarks that talk to the chunk
// store on 127.0.0.1. The launcher itself fetches through the shared HTTP client.

#include "client/engine/chunk_download.h"

namespace lt::tools {

class LoopbackFetcher final : public engine::ChunkFetcher {
public:
    Result<engine::FetchedBody> get(const std::string& url, std::size_t max_body,
                                    std::chrono::milliseconds stall_timeout,
                                    std::stop_token stop) const override;
    Error status_error(int status) const override;
};

}  // namespace lt::tools
