#include "client/engine/chunk_download.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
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

// A thread's content buffer: a mapping of its own, in huge pages where the kernel offers
// them, so that a fresh thread takes two page faults on it rather than a thousand, and no
// change to its flags splits a mapping that other threads fault in at the same time.
class ContentBuffer {
public:
    ContentBuffer() {
        void* map = ::mmap(nullptr, max_chunk_size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        data_ = static_cast<char*>(map);
        (void)::madvise(map, max_chunk_size, MADV_HUGEPAGE);  // advice only
    }
    ContentBuffer(const ContentBuffer&) = delete;
    ContentBuffer& operator=(const ContentBuffer&) = delete;
    ~ContentBuffer() {
        if (data_ != nullptr)
            ::munmap(data_, max_chunk_size);
    }
    // Empty when no memory could be mapped.
    std::span<char> span() const {
        return data_ != nullptr ? std::span<char>(data_, max_chunk_size) : std::span<char>();
    }

private:
    char* data_ = nullptr;
};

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
    thread_local ContentBuffer plain;
    thread_local SealedChunkStream frame;
    if (plain.span().empty())
        return fail(errno_error(ENOMEM));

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
        frame.start(job.key, chunk.id, plain.span());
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
