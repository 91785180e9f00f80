#include "client/engine/manifest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "client/engine/job_control.h"
#include "client/engine/targets.h"
#include "core/check.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace lt::engine {

namespace {

bool chunk_ok(const model::ChunkRef& chunk, std::uint64_t expected_offset) {
    return chunk.offset == expected_offset && chunk.size >= 1 && chunk.size <= max_chunk_size &&
           is_digest_text(chunk.id);
}

tl::unexpected<Error> invalid_manifest(const std::string& reason) {
    return fail("bad_build", "invalid manifest: " + reason);
}

// The paths of a file list with letter case folded, for the duplicate check: a table of
// positions in the list, 8 bytes a slot instead of a string a path, so that a build of a
// million files checks in a few MB. A path's folded text is made again only when a part of its
// hash matches.
class FoldedPaths {
public:
    explicit FoldedPaths(std::span<const model::FileEntry> files) : files_(files) {
        std::size_t slots = 16;
        while (slots < 2 * files.size()) slots *= 2;
        slots_.resize(slots);
    }

    /// Adds file `index`, whose folded path is `folded`; false when a file added before has it.
    bool insert(std::size_t index, std::string_view folded) {
        const std::uint64_t hash = std::hash<std::string_view>{}(folded);
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[at];
            if (slot.file == 0) {
                slot = Slot{static_cast<std::uint32_t>(index + 1), tag};
                return true;
            }
            if (slot.tag == tag && to_lower(files_[slot.file - 1].path) == folded)
                return false;
        }
    }

    /// Whether a file added before has the folded path `folded`.
    bool contains(std::string_view folded) const {
        const std::uint64_t hash = std::hash<std::string_view>{}(folded);
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[at];
            if (slot.file == 0)
                return false;
            if (slot.tag == tag && to_lower(files_[slot.file - 1].path) == folded)
                return true;
        }
    }

private:
    struct Slot {
        std::uint32_t file = 0;  // its position in the list plus one; 0 for none
        std::uint32_t tag = 0;   // the high half of its hash
    };
    std::span<const model::FileEntry> files_;
    std::vector<Slot> slots_;
};

// A file whose folder is another file of the build (Support/N/x and Support/N/x/y): no disk
// holds both. Compared as the duplicate check compares, in letter case folded.
Result<void> check_files_are_not_folders(const model::Manifest& manifest, const FoldedPaths& files,
                                         const std::stop_token& stop) {
    for (const auto& file : manifest.files) {
        LT_TRY(check_stop(stop));
        const std::string lower = to_lower(file.path);
        // Folding keeps every '/', so the n-th folder of one text is the n-th of the other.
        std::size_t cut = 0;
        std::size_t lower_cut = 0;
        while ((lower_cut = lower.find('/', lower_cut)) != std::string::npos) {
            cut = file.path.find('/', cut);
            if (files.contains(std::string_view(lower).substr(0, lower_cut)))
                return invalid_manifest(file.path.substr(0, cut) +
                                        " is both a file and the folder of " + file.path);
            ++cut;
            ++lower_cut;
        }
    }
    return {};
}

}  // namespace

Error unsafe_path_error(std::string_view path) {
    return Error{"bad_build", "unsafe path in build: " + std::string(path)};
}

Result<void> validate_manifest(const model::Manifest& manifest, std::stop_token stop) {
    if (manifest.format != 1)
        return invalid_manifest("unsupported format " + std::to_string(manifest.format));
    LT_CHECK(manifest.files.size() < UINT32_MAX, "a manifest holds fewer than 2^32 files");
    FoldedPaths seen(manifest.files);
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const model::FileEntry& file = manifest.files[i];
        LT_TRY(check_stop(stop));
        if (!is_safe_relative_path(file.path))
            return fail(unsafe_path_error(file.path));
        if (!seen.insert(i, to_lower(file.path)))
            return invalid_manifest("duplicate path " + file.path);
        if (!is_digest_text(file.hash))
            return invalid_manifest("bad hash for " + file.path);
        std::uint64_t total = 0;
        for (const auto& chunk : file.chunks) {
            if (!chunk_ok(chunk, total))
                return invalid_manifest("bad chunk layout in " + file.path);
            total += chunk.size;
        }
        if (total != file.size)
            return invalid_manifest("chunks don't cover " + file.path);
    }
    return check_files_are_not_folders(manifest, seen, stop);
}

std::uint64_t total_file_size(std::span<const model::FileEntry> files) {
    std::uint64_t sum = 0;
    for (const auto& file : files) sum += file.size;
    return sum;
}

std::uint64_t total_chunk_size(std::span<const model::ChunkRef> chunks) {
    std::uint64_t sum = 0;
    for (const auto& chunk : chunks) sum += chunk.size;
    return sum;
}

const model::FileEntry* find_file_entry(const model::Manifest& manifest, std::string_view path) {
    for (const auto& file : manifest.files) {
        if (file.path == path)
            return &file;
    }
    return nullptr;
}

FileIndex::FileIndex(std::span<const model::FileEntry> files) {
    LT_CHECK(files.size() <= UINT32_MAX, "a manifest holds fewer than 2^32 files");
    by_path_.resize(files.size());
    for (std::uint32_t i = 0; i < by_path_.size(); ++i) by_path_[i] = i;
    // Stable: of equal paths the first in the list comes first, as a scan would find it.
    std::stable_sort(by_path_.begin(), by_path_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return files[a].path < files[b].path;
    });
}

const model::FileEntry* FileIndex::find(std::span<const model::FileEntry> files,
                                        std::string_view path) const {
    LT_CHECK(files.size() == by_path_.size(), "a file index is asked with the list it indexes");
    auto at = std::lower_bound(
        by_path_.begin(), by_path_.end(), path,
        [&](std::uint32_t i, std::string_view wanted) { return files[i].path < wanted; });
    if (at == by_path_.end() || files[*at].path != path)
        return nullptr;
    return &files[*at];
}

Result<std::string> read_chunk_from_file(const std::filesystem::path& file,
                                         const model::ChunkRef& chunk) {
    auto opened = open_regular_file(file, Links::follow);
    if (!opened)
        return fail("io", opened.error().message);
    const UniqueFd& fd = opened->fd;
    std::string bytes(chunk.size, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done,
                            static_cast<off_t>(chunk.offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno_error(errno));
        if (n == 0)
            return fail("io", "unexpected end of file");
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

Result<std::string> hash_file(const std::filesystem::path& file) {
    auto opened = open_regular_file(file, Links::follow);
    if (!opened)
        return fail("io", opened.error().message);
    const UniqueFd& fd = opened->fd;
    Blake3 hasher;
    std::vector<std::uint8_t> block(65536);
    for (;;) {
        ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno_error(errno));
        if (n == 0)
            break;
        hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    }
    return to_hex(hasher.finish());
}

}  // namespace lt::engine
