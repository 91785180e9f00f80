#include "client/engine/chunk_download.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/bounded_parallel.h"
#include "core/fs.h"
#include "core/stop_point.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace lt::engine {

namespace {

void real_wait(std::chrono::milliseconds delay, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, stop, delay, [] { return false; });
}

bool is_http_url(std::string_view url) {
    return starts_with_ascii_nocase(url, "http://") || starts_with_ascii_nocase(url, "https://");
}

bool is_error_status(int status) {
    return status >= 400 && status <= 599;
}

// Requests under way at once: a download holds one of these only while its frame arrives, so
// that opening and writing a chunk never keeps a connection idle.
class RequestSlots {
public:
    explicit RequestSlots(std::size_t n) : free_(n) {}
    // False when `stop` came first.
    bool acquire(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        return cv_.wait(lock, stop, [&] { return free_ > 0; }) && (--free_, true);
    }
    void release() {
        {
            std::scoped_lock lock(mutex_);
            ++free_;
        }
        cv_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::size_t free_;
};

}  // namespace

Result<int> ChunkFetcher::get_streamed(const std::string& url, std::size_t max_body,
                                       std::chrono::milliseconds stall_timeout,
                                       std::stop_token stop, const ChunkSink& sink) const {
    LT_ASSIGN_OR_RETURN(FetchedBody answer,
                        get(url, max_body, stall_timeout, std::move(stop), std::string()));
    if (!answer.body.empty() && !sink(answer.status, answer.body))
        return fail("http", "error reading response body: the receiver refused the body");
    return answer.status;
}

namespace {

// Writes the frame's content to "<id>.part" a piece at a time as it is decompressed and hashed,
// and renames it to "<id>" only once all of it has hashed to the id and has the manifest's
// length, so the chunk's name never holds anything else. The ".part" file goes on any failure.
// No fsync: whatever a crash leaves in the cache is checked against its id before it is used.
Result<void> store_content(SealedChunkStream& frame, const std::filesystem::path& cache_dir,
                           const model::ChunkRef& chunk) {
    auto corrupt = [&] { return fail(corrupt_chunk_error(chunk.id)); };
    // A full disk is told by the folder it stopped in: it says which disk.
    auto cant_save = [&](const Error& error) {
        return fail("io", "can't save a download in " + cache_dir.string() + ": " + error.message);
    };
    LT_TRY(frame.open());
    const std::filesystem::path part = cache_dir / (chunk.id + ".part");
    UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return cant_save(errno_error(errno));
    auto written = [&]() -> Result<void> {
        std::uint64_t size = 0;
        for (;;) {
            LT_ASSIGN_OR_RETURN(std::string_view piece, frame.next());
            if (piece.empty())
                break;
            // The content hashes to its id, yet the manifest may still give another length;
            // such a chunk would shift every later byte of its file, so it counts as corrupt.
            size += piece.size();
            if (size > chunk.size)
                return corrupt();
            if (auto stored = write_all(fd.get(), piece); !stored)
                return cant_save(stored.error());
        }
        if (size != chunk.size)
            return corrupt();
        if (auto closed = fd.close(); !closed)
            return cant_save(closed.error());
        return {};
    }();
    if (written && ::rename(part.c_str(), (cache_dir / chunk.id).c_str()) != 0)
        written = cant_save(errno_error(errno));
    if (!written) {
        fd.reset();
        ::unlink(part.c_str());
    }
    return written;
}

Result<void> download_one(const ChunkDownloads& job, const model::ChunkRef& chunk,
                          std::stop_token abandon, RequestSlots* slots) {
    if (job.stop.stop_requested())
        return fail("cancelled", "paused");
    const std::string url = job.base_url + chunk.id;
    // A pause ends the request under way too, and any wait before the next attempt: a store
    // that trickles must not keep the user waiting for it. What arrived of this chunk is
    // dropped; chunks already in the cache stay there.
    std::stop_source halt;
    const std::stop_callback on_abandon(abandon, [&] { halt.request_stop(); });
    const std::stop_callback on_pause(job.stop, [&] { halt.request_stop(); });
    const std::stop_token stop = halt.get_token();

    // One decoder per download thread, reused from chunk to chunk: a fresh 4 MiB frame buffer
    // per chunk costs a thousand page faults and its zeroing each time.
    thread_local SealedChunkStream frame;

    // Progress moves as the frame's bytes arrive, a byte of frame for a byte of the chunk's
    // size, at most that size over all attempts; the rest of it once the chunk is stored. A
    // slow store so shows its speed while a chunk arrives, and an attempt that fails and comes
    // again is not counted twice. (Whether the chunk is kept is the check's alone.)
    std::uint64_t arrived = 0;  // of this attempt
    std::uint64_t told = 0;     // of all attempts
    auto tell = [&](std::uint64_t upto) {
        upto = std::min<std::uint64_t>(upto, chunk.size);
        if (upto > told && job.progress) {
            job.progress(upto - told);
            told = upto;
        }
    };

    // Frame bytes of an answer below 400 are decrypted as they come.
    const ChunkSink sink = [&](int status, std::string_view bytes) {
        if (!is_error_status(status)) {  // an error page is no frame; its status fails the attempt
            frame.feed(bytes);
            arrived += bytes.size();
            tell(arrived);
        }
        return true;
    };

    Result<int> status;
    for (int n = 1;; ++n) {
        frame.start(job.key, chunk.id);
        arrived = 0;
        // Only http and https may reach the client, whatever the install answer says.
        if (!is_http_url(url)) {
            status = fail("http", "unsupported URL scheme");
        } else if (slots != nullptr && !slots->acquire(stop)) {
            status = fail("cancelled", "abandoned");
        } else if (slots != nullptr && n == 1 && job.stop.stop_requested()) {
            // Paused while waiting for its turn: not under way yet.
            slots->release();
            return fail("cancelled", "paused");
        } else {
            status = job.fetcher.get_streamed(url, max_frame_size(), job.stall_timeout, stop, sink);
            if (slots != nullptr)
                slots->release();
        }
        if (status && is_error_status(*status))
            status = fail(job.fetcher.status_error(*status));
        if (status || n == chunk_attempts || stop.stop_requested())
            break;
        const auto delay = job.retry_base * n;
        if (job.wait)
            job.wait(delay, stop);
        else
            real_wait(delay, stop);
    }
    if (!status && job.stop.stop_requested())
        return fail("cancelled", "paused");
    if (!status)
        return fail(std::move(status).error());

    LT_TRY(store_content(frame, job.cache_dir, chunk));
    tell(chunk.size);
    stop_point("download");
    return {};
}

}  // namespace

Result<void> download_chunk(const ChunkDownloads& job, const model::ChunkRef& chunk,
                            std::stop_token abandon) {
    return download_one(job, chunk, abandon, nullptr);
}

Result<void> download_chunks(const ChunkDownloads& job, std::span<const model::ChunkRef> chunks) {
    // A chunk listed twice is fetched once: two downloads of it would share one ".part" file.
    std::vector<model::ChunkRef> unique;
    unique.reserve(chunks.size());
    std::unordered_set<std::string_view> seen;
    for (const model::ChunkRef& chunk : chunks)
        if (seen.insert(chunk.id).second)
            unique.push_back(chunk);
    // More downloads than requests: while some open and write their chunks, others already
    // keep the connections busy with the next frames. Half again as many measured best; each
    // download holds a frame's buffer and a decompression window, each up to a chunk's size.
    RequestSlots slots(chunk_downloads_in_flight);
    return bounded_parallel(
        std::span<const model::ChunkRef>(unique), chunk_downloads_in_flight * 3 / 2,
        [&](const model::ChunkRef& chunk, std::stop_token abandon) {
            return download_one(job, chunk, abandon, &slots);
        },
        job.stop);
}

}  // namespace lt::engine
