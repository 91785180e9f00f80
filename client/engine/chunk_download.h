#pragma once

// Fetching a build's missing chunks from the chunk store into the product's chunk cache: at
// most eight requests at once, four attempts per chunk, every frame opened and checked before
// its content is stored under the chunk id.
//
// Error codes of a download:
//   cancelled  "paused": the job's stop flag was set (the request under way is ended)
//   network    the chunk store could not be reached, or an attempt timed out or stalled (after
//              four attempts)
//   http       any other failed attempt, an answer of 400 to 599 included (after four attempts)
//   corrupt    the frame did not open, or its content is not the manifest's length (no retry)
//   io         writing or renaming the cache file failed

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/engine/sealed_chunk.h"
#include "client/model/manifest.h"
#include "core/result.h"

namespace lt::engine {

/// An answer of the chunk store: any status, and the body read whole.
struct FetchedBody {
    int status = 0;
    std::string body;
};

/// Takes a chunk store answer's body piece by piece as it arrives: the answer's status, then
/// the next bytes. Returning false ends the request, which then fails.
using ChunkSink = std::function<bool(int status, std::string_view bytes)>;

/// What chunk download needs of the shared HTTP client. Implementations are thread-safe: all
/// downloads of a job use one fetcher at once.
class ChunkFetcher {
public:
    virtual ~ChunkFetcher() = default;
    /// GET `url` (http or https only, redirects included). Fails with the command error of the
    /// transport failure (`network` for connection failures and time-outs, else `http`), also
    /// when the body would exceed `max_body` (refused before it is read whole), when no byte
    /// arrives for `stall_timeout`, or when `stop` is set. The body is read into `buffer`'s
    /// storage, so that a thread fetching chunk after chunk reuses one allocation.
    virtual Result<FetchedBody> get(const std::string& url, std::size_t max_body,
                                    std::chrono::milliseconds stall_timeout, std::stop_token stop,
                                    std::string buffer) const = 0;
    /// The same GET with the body handed to `sink` as it arrives instead of read whole: the
    /// answer's status, or the failure as for `get` (`max_body` counts the bytes handed
    /// over). By default the body is read whole through `get`, then handed over at once.
    virtual Result<int> get_streamed(const std::string& url, std::size_t max_body,
                                     std::chrono::milliseconds stall_timeout, std::stop_token stop,
                                     const ChunkSink& sink) const;
    /// The command error for an answer with status 400 to 599.
    virtual Error status_error(int status) const = 0;
};

/// Waits `delay` unless `stop` is set first.
using RetryWait = std::function<void(std::chrono::milliseconds delay, std::stop_token stop)>;

/// Everything the downloads of one job share. The referenced objects outlive the download.
struct ChunkDownloads {
    const ChunkFetcher& fetcher;
    /// The install answer's chunk base URL; a chunk's URL is this text followed by its id.
    std::string base_url;
    ContentKey key;
    /// The product's chunk cache folder (created by the caller).
    std::filesystem::path cache_dir;
    /// The job's stop flag: a pause ends the downloads under way (chunks already in the cache
    /// stay) and starts no new one.
    std::stop_token stop;
    /// Called with more of a chunk's `size` as its frame arrives, a byte for a byte and never
    /// past that size, and with the rest once the chunk is in the cache; may be called from
    /// several threads at once. A chunk that fails keeps what it was counted.
    std::function<void(std::uint64_t bytes)> progress;

    /// The wait after failed attempt n is n times this.
    std::chrono::milliseconds retry_base{500};
    /// How the waits pass; real, interruptible time unless a test replaces it.
    RetryWait wait;
    /// An attempt during which no byte arrives for this long has failed.
    std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
};

inline constexpr int chunk_attempts = 4;
inline constexpr std::size_t chunk_downloads_in_flight = 8;

/// Downloads one chunk into the cache as "<id>.part", renamed to "<id>" when complete. The
/// frame is decrypted as it arrives; once the whole frame's tag has verified, its content is
/// decompressed, hashed and written a piece at a time, and the ".part" file is renamed only
/// when the content hashes to the id and has its length, else removed.
/// `abandon` drops the download (another chunk failed); the job's stop flag ends it with
/// {cancelled, paused}, also in the middle of a request.
[[nodiscard]] Result<void> download_chunk(const ChunkDownloads& job, const model::ChunkRef& chunk,
                                          std::stop_token abandon = {});

/// Downloads `chunks` in list order, at most eight requests at once, and stops at the first
/// error, which is the result. A chunk gives up its request as soon as its frame has arrived,
/// so the next request runs while it is opened and written. A pause ends the requests under way
/// at once and the step with {cancelled, paused}; completed chunks stay in the cache.
[[nodiscard]] Result<void> download_chunks(const ChunkDownloads& job,
                                           std::span<const model::ChunkRef> chunks);

}  // namespace lt::engine
