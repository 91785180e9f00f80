#include "client/engine/intact_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/hash.h"
#include "core/unique_fd.h"

namespace lt::engine {

namespace {

constexpr std::size_t piece_size = blake3_piece_size;

// Work on one file: all of it when it is no longer than a piece, else one of its whole pieces;
// the last piece to finish also hashes the tail and decides.
struct Work {
    std::uint32_t file;
    std::uint32_t piece;
};

struct Pieces {
    std::vector<Digest32> cvs;
    std::atomic<std::size_t> left{0};
    std::atomic<bool> bad{false};
};

// The file at `path` opened for reading when it is a plain file (links followed) of exactly
// `size` bytes. Opened without blocking, so that a pipe put in a file's place cannot hold the
// check up.
UniqueFd open_sized(const std::filesystem::path& path, std::uint64_t size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != size)
        return {};
    return fd;
}

bool read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Work item i < count is file i whole, or its first piece; the other pieces of the large files
// come after. Only large files have state of their own.
struct WorkList {
    std::size_t count = 0;
    std::vector<Work> more;
    std::unordered_map<std::uint32_t, Pieces> large;

    std::size_t size() const { return count + more.size(); }
    Work at(std::size_t i) const {
        return i < count ? Work{static_cast<std::uint32_t>(i), 0} : more[i - count];
    }
};

WorkList list_work(std::size_t count,
                   const std::function<const model::FileEntry&(std::size_t)>& entry_of) {
    WorkList list;
    list.count = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t size = entry_of(i).size;
        if (size <= piece_size)
            continue;
        // Whole pieces before a tail of 1 to piece_size bytes.
        const std::uint64_t whole = (size - 1) / piece_size;
        LT_CHECK(whole < UINT32_MAX, "a file holds fewer than 2^32 pieces");
        Pieces& state = list.large[i];
        state.cvs.resize(whole);
        state.left = whole;
        for (std::uint32_t p = 1; p < whole; ++p) list.more.push_back({i, p});
    }
    return list;
}

// Whether a file no longer than a piece matches its entry.
bool small_file_intact(const model::FileEntry& entry, const std::filesystem::path& path,
                       std::vector<std::uint8_t>& buffer) {
    UniqueFd fd = open_sized(path, entry.size);
    const std::span<std::uint8_t> bytes(buffer.data(), entry.size);
    return fd && read_at(fd.get(), bytes, 0) && to_hex(blake3(bytes)) == entry.hash;
}

// Hashes piece `piece` of a large file. The last of its pieces to be done, which sees every
// other piece's chaining value, hashes the tail and says whether the file matches its entry;
// the others say nothing.
std::optional<bool> hash_piece(Pieces& state, const model::FileEntry& entry,
                               const std::filesystem::path& path, std::uint32_t piece,
                               std::vector<std::uint8_t>& buffer) {
    const std::uint64_t size = entry.size;
    if (!state.bad.load(std::memory_order_relaxed)) {
        UniqueFd fd = open_sized(path, size);
        if (fd && read_at(fd.get(), buffer, std::uint64_t{piece} * piece_size))
            state.cvs[piece] = blake3_piece(buffer, piece);
        else
            state.bad.store(true, std::memory_order_relaxed);
    }
    if (state.left.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return std::nullopt;
    bool intact = !state.bad.load(std::memory_order_relaxed);
    if (intact) {
        const std::uint64_t offset = state.cvs.size() * piece_size;
        const std::span<std::uint8_t> tail(buffer.data(), size - offset);
        UniqueFd fd = open_sized(path, size);
        intact = fd && read_at(fd.get(), tail, offset) &&
                 to_hex(blake3_of_pieces(state.cvs, tail)) == entry.hash;
    }
    state.cvs = {};
    return intact;
}

// Runs `worker` on as many threads as there are cores, but no more than `work` items, and
// waits for them all.
void run_on_cores(std::size_t work, const std::function<void()>& worker) {
    const std::size_t threads =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), work);
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
}

}  // namespace

bool check_intact(std::span<const IntactCheck> files,
                  const std::function<void(std::size_t, bool)>& checked, std::stop_token stop) {
    return check_intact(
        files.size(), [&](std::size_t i) -> const model::FileEntry& { return *files[i].entry; },
        [&](std::size_t i) { return files[i].path; }, checked, std::move(stop));
}

bool check_intact(std::size_t count,
                  const std::function<const model::FileEntry&(std::size_t)>& entry_of,
                  const std::function<std::filesystem::path(std::size_t)>& path_of,
                  const std::function<void(std::size_t, bool)>& checked, std::stop_token stop) {
    LT_CHECK(count < UINT32_MAX, "fewer than 2^32 files are checked at once");
    WorkList list = list_work(count, entry_of);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    run_on_cores(list.size(), [&] {
        std::vector<std::uint8_t> buffer(piece_size);
        while (!stop.stop_requested()) {
            const std::size_t at = next.fetch_add(1, std::memory_order_relaxed);
            if (at >= list.size())
                return;
            const Work w = list.at(at);
            const model::FileEntry& entry = entry_of(w.file);
            const std::optional<bool> intact =
                entry.size <= piece_size ? small_file_intact(entry, path_of(w.file), buffer)
                                         : hash_piece(list.large.find(w.file)->second, entry,
                                                      path_of(w.file), w.piece, buffer);
            if (intact) {
                checked(w.file, *intact);
                done.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    return done.load() == count;
}

}  // namespace lt::engine
