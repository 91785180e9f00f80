#include "client/engine/chunk_download.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/bounded_parallel.h"
#include "core/fs.h"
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

// A buffer of `bytes` mapped in before use: in huge pages where the kernel offers them, and in
// one call rather than a fault for every 4 KiB page on first touch. The first job of a process
// otherwise spends much of its time in page faults on its buffers.
std::unique_ptr<char[]> mapped_buffer(std::size_t bytes) {
    auto buffer = std::make_unique_for_overwrite<char[]>(bytes);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.get());
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t last = (start + bytes) & ~(page - 1);
    if (last > first) {
        // Advice only: a kernel without either leaves the pages to be faulted in as usual.
        auto* region = reinterpret_cast<void*>(first);
        (void)::madvise(region, last - first, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
        (void)::madvise(region, last - first, MADV_POPULATE_WRITE);
#endif
    }
    return buffer;
}

bool is_http_url(std::string_view url) {
    return starts_with_ascii_nocase(url, "http://") || starts_with_ascii_nocase(url, "https://");
}

bool is_error_status(int status) {
    return status >= 400 && status <= 599;
}

// A chunk's ".part" file: created when the first content arrives (replacing a leftover),
// emptied for each new attempt, and removed again unless it became the chunk's own file.
class PartFile {
public:
    explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        if (created_) {
            fd_.reset();
            ::unlink(path_.c_str());
        }
    }

    Result<void> write(std::string_view bytes) {
        if (!fd_) {
            fd_.reset(
                ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
            if (!fd_)
                return fail(errno_error(errno));
            created_ = true;
        }
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno_error(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Drops what an attempt wrote before the next one starts.
    Result<void> empty() {
        if (fd_ && (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0))
            return fail(errno_error(errno));
        return {};
    }

    // Flushes the file and renames it to `target`, replacing any file of that name.
    Result<void> commit(const std::filesystem::path& target) {
        LT_TRY(write({}));  // an empty chunk still gets its file
        if (::fsync(fd_.get()) != 0)
            return fail(errno_error(errno));
        LT_TRY(fd_.close());
        if (::rename(path_.c_str(), target.c_str()) != 0)
            return fail(errno_error(errno));
        created_ = false;
        return {};
    }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
    bool created_ = false;
};

// Content is written to the ".part" file in runs of this size while the frame arrives, so that
// writing overlaps receiving.
constexpr std::size_t write_run = 256 * 1024;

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

Result<void> download_chunk(const ChunkDownloads& job, const model::ChunkRef& chunk,
                            std::stop_token abandon) {
    if (job.stop.stop_requested())
        return fail("cancelled", "paused");
    const std::string url = job.base_url + chunk.id;

    // One content buffer and one decoder per download thread, reused from chunk to chunk: a
    // fresh 4 MiB buffer per chunk costs a thousand page faults and its zeroing each time.
    thread_local std::unique_ptr<char[]> plain = mapped_buffer(max_chunk_size);
    thread_local SealedChunkStream frame;

    PartFile part(job.cache_dir / (chunk.id + ".part"));
    std::size_t written = 0;
    std::optional<Error> write_error;
    // Frame bytes of an answer below 400 are opened as they come and the content written on.
    const ChunkSink sink = [&](int status, std::string_view bytes) {
        if (is_error_status(status))
            return true;  // an error page, not a frame; the status fails the attempt
        frame.feed(bytes);
        const std::string_view decoded = frame.decoded();
        if (decoded.size() - written < write_run)
            return true;
        if (auto wrote = part.write(decoded.substr(written)); !wrote) {
            write_error = std::move(wrote).error();
            return false;
        }
        written = decoded.size();
        return true;
    };

    Result<int> status;
    for (int n = 1;; ++n) {
        frame.start(job.key, chunk.id, std::span(plain.get(), max_chunk_size));
        written = 0;
        LT_TRY(part.empty());
        // Only http and https may reach the client, whatever the install answer says.
        if (!is_http_url(url))
            status = fail("http", "unsupported URL scheme");
        else
            status =
                job.fetcher.get_streamed(url, max_frame_size(), job.stall_timeout, abandon, sink);
        if (write_error)
            return fail(std::move(*write_error));
        if (status && is_error_status(*status))
            status = fail(job.fetcher.status_error(*status));
        if (status || n == chunk_attempts || abandon.stop_requested())
            break;
        const auto delay = job.retry_base * n;
        if (job.wait)
            job.wait(delay, abandon);
        else
            real_wait(delay, abandon);
    }
    if (!status)
        return fail(std::move(status).error());

    auto content = frame.finish();
    if (!content)
        return fail(content.error().to_error("corrupt"));
    // The content hashes to its id, yet the manifest may still give another length; such a
    // chunk would shift every later byte of its file, so it counts as corrupt too.
    if (content->size() != chunk.size)
        return fail(DepotError::corrupt_chunk(chunk.id).to_error("corrupt"));

    LT_TRY(part.write(content->substr(written)));
    LT_TRY(part.commit(job.cache_dir / chunk.id));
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
