#include "client/engine/stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "client/engine/install_locations.h"
#include "client/engine/manifest.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/unique_fd.h"

namespace lt::engine {

namespace fs = std::filesystem;

using model::FileEntry;
using model::Manifest;

namespace {

// The whole cache file into `out` when it is exactly `size` bytes long.
Result<bool> read_cached(const fs::path& file, std::uint32_t size, std::string& out) {
    // Not a regular file (a FIFO would block the open itself): fetched again in its place.
    auto opened = open_regular_file(file, Links::refuse);
    if (!opened && opened.error().code == "not_regular")
        return false;
    if (!opened)
        return fail("io", opened.error().message);
    const UniqueFd& fd = opened->fd;
    if (opened->size != size)
        return false;
    out.resize(size);
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno_error(errno));
        if (n == 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

fs::file_type type_no_follow(const fs::path& path) {
    std::error_code ec;  // missing reads as not_found
    return fs::symlink_status(path, ec).type();
}

Result<void> cant_make(std::string_view what, const fs::path& path, const std::error_code& ec) {
    return fail("io", std::string(what) + " " + path.string() + ": " + ec.message());
}

// The folders of `build_path` below `staging`, made. The staging folder is the launcher's own
// scratch space: whatever an earlier attempt of another build left in the way (a file or link
// where a folder belongs) is cleared.
Result<void> make_folders(const fs::path& staging, std::string_view build_path) {
    fs::path at = staging;
    std::error_code ec;
    fs::create_directories(at, ec);
    if (ec)
        return cant_make("can't create", at, ec);
    std::string_view rest = build_path;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
        at /= rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
        fs::file_type there = type_no_follow(at);
        if (there == fs::file_type::directory)
            continue;
        if (there != fs::file_type::not_found && !fs::remove(at, ec) && ec)
            return cant_make("can't clear", at, ec);
        if (!fs::create_directory(at, ec) && ec)
            return cant_make("can't create", at, ec);
    }
    return {};
}

// Clears what an earlier attempt left at the staged file's own place: a folder, or a link,
// which is replaced, never written through.
Result<void> clear_file_place(const fs::path& at) {
    std::error_code ec;
    fs::file_type there = type_no_follow(at);
    if (there == fs::file_type::directory)
        fs::remove_all(at, ec);
    else if (there != fs::file_type::regular && there != fs::file_type::not_found)
        fs::remove(at, ec);
    if (ec)
        return cant_make("can't clear", at, ec);
    return {};
}

bool holds_chunk(std::string_view bytes, const model::ChunkRef& chunk) {
    return bytes.size() == chunk.size && blake3_hex(as_bytes(bytes)) == chunk.id;
}

}  // namespace

Result<void> Stager::stage(const FileEntry& entry, const fs::path& staging) {
    LT_TRY(make_way(staging, entry.path));
    const fs::path staged = staging / entry.path;
    LT_TRY(clear_file_place(staged));
    auto cant_write = [&](const Error& error) {
        return fail("io", "can't write " + staged.string() + ": " + error.message);
    };
    UniqueFd fd(
        ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return cant_write(errno_error(errno));
    Blake3 hasher;
    // One chunk at a time, its buffer kept from file to file by each staging thread.
    thread_local std::string buffer;
    for (const auto& chunk : entry.chunks) {
        LT_TRY(chunk_bytes(chunk, buffer));
        hasher.update(as_bytes(buffer));
        if (auto written = write_all(fd.get(), buffer); !written)
            return cant_write(written.error());
    }
    if (::close(fd.release()) != 0)
        return cant_write(errno_error(errno));
    if (to_hex(hasher.finish()) != entry.hash)
        return fail("corrupt", entry.path + " didn't match its checksum; try again");
    return {};
}

Result<void> Stager::make_way(const fs::path& staging, std::string_view build_path) {
    const std::size_t slash = build_path.rfind('/');
    std::string folder = staging.native();
    if (slash != std::string_view::npos)
        folder.append("/").append(build_path.substr(0, slash));
    std::scoped_lock folders(folders_mutex_);
    // A thousand files to a folder: its parts are looked at once, not for each file.
    if (made_.contains(folder))
        return {};
    LT_TRY(make_folders(staging, build_path));
    made_.insert(std::move(folder));
    return {};
}

bool Stager::is_fresh(const std::string& id) const {
    std::lock_guard lock(fresh_mutex_);
    return fresh_.contains(id);
}

void Stager::mark_fresh(const std::string& id) {
    std::lock_guard lock(fresh_mutex_);
    fresh_.insert(id);
}

Result<void> Stager::chunk_bytes(const model::ChunkRef& chunk, std::string& buffer) {
    if (auto source = reuse_.find(chunk.id)) {
        if (auto path = install_path(request_.locations, source->file->path)) {
            auto bytes =
                read_chunk_from_file(*path, {chunk.id, source->chunk->offset, source->chunk->size});
            if (bytes && holds_chunk(*bytes, chunk)) {
                buffer = std::move(*bytes);
                return {};
            }
        }
    }
    const fs::path cached = downloads_.cache_dir / chunk.id;
    if (!is_fresh(chunk.id)) {
        auto read = read_cached(cached, chunk.size, buffer);
        if (read && *read && holds_chunk(buffer, chunk)) {
            mark_fresh(chunk.id);
            return {};
        }
        // A torn or damaged cache file, or a changed installed file: fetch it again, unless
        // another thread has done so meanwhile.
        std::lock_guard refetching(refetch_mutex_);
        if (!is_fresh(chunk.id)) {
            std::error_code ec;
            fs::remove(cached, ec);
            ChunkDownloads quiet = downloads_;
            quiet.progress = nullptr;
            LT_TRY(download_chunk(quiet, chunk));
            refetched_ += chunk.size;
            mark_fresh(chunk.id);
        }
    }
    auto read = read_cached(cached, chunk.size, buffer);
    if (!read)
        return fail("io", "I/O error: " + read.error().message);
    if (!*read)
        return fail("io", "I/O error: " + chunk.id + " changed in the cache");
    return {};
}

}  // namespace lt::engine
