/*
 * Checks a build manifest and offers helpers over entries and local files. ManifestCheck records
 * each checked path only as a slot holding its position plus one and the high half of its hash. It
 * probes linearly from the low bits and refolds the caller's path only when a tag matches. Calls
 * go format, then file for each entry in order, then finish, which looks up every folder prefix in
 * that same table.
 */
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

// Chunks must run back to back from 0: for (0,10),(11,9) the second is expected at 10 and is
// refused. A size of 0 or over 4 MiB, or an id that isn't digest text, fails too.
bool chunk_ok(const model::ChunkRef& chunk, std::uint64_t expected_offset) {
    return chunk.offset == expected_offset && chunk.size >= 1 && chunk.size <= max_chunk_size &&
           is_digest_text(chunk.id);
}

tl::unexpected<Error> invalid_manifest(const std::string& reason) {
    return fail("bad_build", "invalid manifest: " + reason);
}

// Serves both as position (low bits under the mask) and as tag (high 32 bits); grow recomputes it
// from the refolded path.
std::uint64_t hash_of(std::string_view folded) {
    return std::hash<std::string_view>{}(folded);
}

}  // namespace

Error unsafe_path_error(std::string_view path) {
    return Error{"bad_build", "unsafe path in build: " + std::string(path)};
}

// The slot count is a power of two, so a mask picks positions, and is at least twice the expected
// files: 16 for none, 65536 for 20002.
ManifestCheck::ManifestCheck(PathOf path_of, std::size_t expected) : path_of_(std::move(path_of)) {
    std::size_t slots = 16;
    while (slots < 2 * expected) slots *= 2;
    slots_.resize(slots);
}

Result<void> ManifestCheck::format(std::uint32_t format) {
    if (format != 1)
        return invalid_manifest("unsupported format " + std::to_string(format));
    return {};
}

// Stops at an empty slot, or at a slot whose tag matches and whose refolded path equals `folded`.
// Because file keeps the table at most half full, a free slot is always met.
std::size_t ManifestCheck::position_of(std::string_view folded, std::uint64_t hash) const {
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.file == 0 || (slot.tag == tag && to_lower(path_of_(slot.file - 1)) == folded))
            return at;
    }
}

void ManifestCheck::grow() {
    // The swap leaves slots_ doubled and empty. Each kept slot is placed again by its refolded
    // path's hash and keeps its position and tag.
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.file == 0)
            continue;
        std::size_t at = hash_of(to_lower(path_of_(slot.file - 1))) & mask;
        while (slots_[at].file != 0) at = (at + 1) & mask;
        slots_[at] = slot;
    }
}

// With 16 slots the ninth file (2 × 9 = 18 > 16) doubles the table to 32 before it goes in.
Result<void> ManifestCheck::file(const model::FileEntry& file) {
    LT_CHECK(files_ < UINT32_MAX - 1, "a manifest holds fewer than 2^32 files");
    if (!is_safe_relative_path(file.path))
        return fail(unsafe_path_error(file.path));
    // Grown before this file goes in: its path is the caller's only from the next check on.
    if (2 * (std::size_t{files_} + 1) > slots_.size())
        grow();
    const std::string folded = to_lower(file.path);
    const std::uint64_t hash = hash_of(folded);
    // The slot is taken before the hash and chunks are checked, so a repeated path is reported
    // ahead of its own bad hash.
    Slot& slot = slots_[position_of(folded, hash)];
    if (slot.file != 0)
        return invalid_manifest("duplicate path " + file.path);
    slot = Slot{++files_, static_cast<std::uint32_t>(hash >> 32)};
    if (!is_digest_text(file.hash))
        return invalid_manifest("bad hash for " + file.path);
    // Where the next chunk must start. At the end it must equal the size, so an empty file needs
    // no chunks but a 1-byte file without any is not covered.
    std::uint64_t total = 0;
    for (const auto& chunk : file.chunks) {
        if (!chunk_ok(chunk, total))
            return invalid_manifest("bad chunk layout in " + file.path);
        total += chunk.size;
    }
    if (total != file.size)
        return invalid_manifest("chunks don't cover " + file.path);
    return {};
}

// A file whose folder is another file of the build (Support/N/x and Support/N/x/y): no disk
// holds both. Compared as the duplicate check compares, in letter case folded.
Result<void> ManifestCheck::finish(const std::stop_token& stop) const {
    // Every prefix that ends before a '/' is looked up as a whole file path. Support/N/x/y checks
    // Support, Support/N and Support/N/x, so a file x never matches the folder xy.
    for (std::uint32_t i = 0; i < files_; ++i) {
        LT_TRY(check_stop(stop));
        const std::string_view path = path_of_(i);
        const std::string lower = to_lower(path);
        // Folding keeps every '/', so the n-th folder of one text is the n-th of the other.
        std::size_t cut = 0;
        // Two indices are kept because folding may change a path's length in bytes. cut follows
        // the original text, so the message quotes the folder as written.
        std::size_t lower_cut = 0;
        while ((lower_cut = lower.find('/', lower_cut)) != std::string::npos) {
            cut = path.find('/', cut);
            const std::string_view folder = std::string_view(lower).substr(0, lower_cut);
            if (slots_[position_of(folder, hash_of(folder))].file != 0)
                return invalid_manifest(std::string(path.substr(0, cut)) +
                                        " is both a file and the folder of " + std::string(path));
            ++cut;
            ++lower_cut;
        }
    }
    return {};
}

// Format comes first, then the files in list order with a stop check between them, then finish.
// The lambda reads paths from the manifest, which outlives the check.
Result<void> validate_manifest(const model::Manifest& manifest, std::stop_token stop) {
    LT_TRY(ManifestCheck::format(manifest.format));
    LT_CHECK(manifest.files.size() < UINT32_MAX, "a manifest holds fewer than 2^32 files");
    ManifestCheck check([&](std::uint32_t i) -> std::string_view { return manifest.files[i].path; },
                        manifest.files.size());
    for (const model::FileEntry& file : manifest.files) {
        LT_TRY(check_stop(stop));
        LT_TRY(check.file(file));
    }
    return check.finish(stop);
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
    // Because of the stable sort, lower_bound lands on the earliest of equal paths. Any other path
    // there means no entry matches.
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
    // Reads at chunk.offset + done until the chunk is full. EINTR is retried, and a read of 0
    // bytes before then, as past the end of the file, is an io error.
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
    // Feeds only the bytes each read returned, retries EINTR, and stops at the first read of 0
    // bytes.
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
