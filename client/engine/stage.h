#pragma once

// Staging: each file to write is assembled in the product's staging folder from its chunks
// (read from an installed file, the chunk cache, or fetched again) and hashed before anything
// installed changes. Blocks on the disk and the network; runs on the install's pool thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "client/engine/chunk_download.h"
#include "client/engine/install_plan.h"
#include "client/engine/install_request.h"
#include "client/model/manifest.h"
#include "core/result.h"

namespace lt::engine {

// The state of one run of the second half: staging files from installed files, the cache and
// the chunk store. Several threads may stage files at once.
class Stager {
public:
    Stager(const InstallRequest& request, const ChunkDownloads& downloads,
           const ChunkSources& reuse)
        : request_(request), downloads_(downloads), reuse_(reuse) {}

    // Chunks fetched during this run have been checked against their id already.
    void trust(const model::ChunkRef& chunk) { mark_fresh(chunk.id); }
    std::uint64_t refetched_bytes() const { return refetched_; }

    [[nodiscard]] Result<void> stage(const model::FileEntry& entry,
                                     const std::filesystem::path& staging);

private:
    // The chunk's plain bytes into `buffer`: from an installed file or the cache, each checked
    // against the chunk id, else fetched again from the store.
    [[nodiscard]] Result<void> chunk_bytes(const model::ChunkRef& chunk, std::string& buffer);
    // The staged file's folders below `staging`, made once in a run.
    [[nodiscard]] Result<void> make_way(const std::filesystem::path& staging,
                                        std::string_view build_path);
    bool is_fresh(const std::string& id) const;
    void mark_fresh(const std::string& id);

    const InstallRequest& request_;
    const ChunkDownloads& downloads_;
    const ChunkSources& reuse_;
    mutable std::mutex fresh_mutex_;
    std::unordered_set<std::string> fresh_;
    // Files are staged side by side: clearing what an earlier attempt left in a folder's place
    // (a file, a link) and making the folder are one step, or one stager could clear the folder
    // another just made.
    std::mutex folders_mutex_;
    std::unordered_set<std::string> made_;  // folders made (or found) in this run
    std::atomic<std::uint64_t> refetched_ = 0;
    // One chunk is fetched again at a time: two fetches of one chunk would share its ".part".
    std::mutex refetch_mutex_;
};

}  // namespace lt::engine
