#include "client/engine/chunk_download.h"

#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "core/bounded_parallel.h"
#include "core/fs.h"
#include "core/text.h"

namespace lt::engine {

namespace {

void real_wait(std::chrono::milliseconds delay, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, stop, delay, [] { return false; });
}

// Gives `buffer` room for `bytes` and maps it in before use: in huge pages where the kernel
// offers them, and in one call rather than a fault for every 4 KiB page on first touch. The
// first job of a process otherwise spends much of its time in page faults on its buffers.
void reserve_mapped(std::string& buffer, std::size_t bytes) {
    buffer.reserve(bytes);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t last = (start + buffer.capacity()) & ~(page - 1);
    if (last <= first)
        return;
    // Advice only: a kernel without either leaves the pages to be faulted in as usual.
    auto* region = reinterpret_cast<void*>(first);
    (void)::madvise(region, last - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    (void)::madvise(region, last - first, MADV_POPULATE_WRITE);
#endif
}

bool is_http_url(std::string_view url) {
    return starts_with_ascii_nocase(url, "http://") || starts_with_ascii_nocase(url, "https://");
}

// One attempt: the body of an answer below 400, or why the attempt failed. The body is read
// into `buffer`'s storage.
Result<std::string> attempt(const ChunkDownloads& job, const std::string& url,
                            std::stop_token abandon, std::string buffer) {
    // Only http and https may reach the client, whatever the install answer says.
    if (!is_http_url(url))
        return fail("http", "unsupported URL scheme");
    LT_ASSIGN_OR_RETURN(
        FetchedBody answer,
        job.fetcher.get(url, max_frame_size(), job.stall_timeout, abandon, std::move(buffer)));
    if (answer.status >= 400 && answer.status <= 599)
        return fail(job.fetcher.status_error(answer.status));
    return std::move(answer.body);
}

}  // namespace

Result<void> download_chunk(const ChunkDownloads& job, const model::ChunkRef& chunk,
                            std::stop_token abandon) {
    if (job.stop.stop_requested())
        return fail("cancelled", "paused");
    const std::string url = job.base_url + chunk.id;

    // One frame buffer and one plain buffer per download thread, reused from chunk to chunk:
    // a fresh 4 MiB buffer per chunk costs a thousand page faults and its zeroing each time.
    thread_local std::string frame_buffer;
    if (frame_buffer.capacity() < max_frame_size())
        reserve_mapped(frame_buffer, max_frame_size());
    Result<std::string> body;
    for (int n = 1;; ++n) {
        body = attempt(job, url, abandon, std::move(frame_buffer));
        if (body || n == chunk_attempts || abandon.stop_requested())
            break;
        const auto delay = job.retry_base * n;
        if (job.wait)
            job.wait(delay, abandon);
        else
            real_wait(delay, abandon);
    }
    if (!body)
        return fail(std::move(body).error());

    thread_local std::string plain;
    if (plain.capacity() < max_chunk_size)
        reserve_mapped(plain, max_chunk_size);
    auto opened = open_sealed_chunk_in_place(job.key, chunk.id, *body, plain);
    frame_buffer = std::move(*body);
    if (!opened)
        return fail(opened.error().to_error("corrupt"));
    // The content hashes to its id, yet the manifest may still give another length; such a
    // chunk would shift every later byte of its file, so it counts as corrupt too.
    if (plain.size() != chunk.size)
        return fail(DepotError::corrupt_chunk(chunk.id).to_error("corrupt"));

    const auto target = job.cache_dir / chunk.id;
    const auto part = job.cache_dir / (chunk.id + ".part");
    LT_TRY(write_file_atomically(target, plain, part));
    if (job.progress)
        job.progress(chunk.size);
    return {};
}

Result<void> download_chunks(const ChunkDownloads& job, std::span<const model::ChunkRef> chunks) {
    // A chunk listed twice is fetched once: two downloads of it would share one ".part" file.
    std::vector<model::ChunkRef> unique;
    unique.reserve(chunks.size());
    std::unordered_set<std::string_view> seen;
    for (const model::ChunkRef& chunk : chunks)
        if (seen.insert(chunk.id).second)
            unique.push_back(chunk);
    return bounded_parallel(
        std::span<const model::ChunkRef>(unique), chunk_downloads_in_flight,
        [&](const model::ChunkRef& chunk, std::stop_token abandon) {
            return download_chunk(job, chunk, abandon);
        },
        job.stop);
}

}  // namespace lt::engine
