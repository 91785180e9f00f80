#pragma once

// Build manifests: the check every manifest passes before use and small helpers over manifests
// and local files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "client/model/manifest.h"
#include "core/result.h"

namespace lt::engine {

/// Largest plain content of one chunk (4 MiB).
inline constexpr std::uint32_t max_chunk_size = 4 * 1024 * 1024;

/// {bad_build, "unsafe path in build: {path}"}: the build names a path that is not a plain
/// relative one.
Error unsafe_path_error(std::string_view path);

/// Checks a manifest before any other use; the first failing rule, in manifest order, is the
/// result.
///
/// Error codes:
///   bad_build  "unsafe path in build: {path}", or "invalid manifest: {reason}"
///   cancelled  "paused": `stop` was set
[[nodiscard]] Result<void> validate_manifest(const model::Manifest& manifest,
                                             std::stop_token stop = {});

/// validate_manifest's rules for a manifest read a file entry at a time, with its results in its
/// order: `format` first, then `file` for each file in manifest order, then `finish`. The paths
/// are not copied: `path_of(i)` answers the path of the i-th file checked, as the caller keeps
/// it, from the next check on.
class ManifestCheck {
public:
    using PathOf = std::function<std::string_view(std::uint32_t)>;
    /// `expected`: how many files are coming, when that is known.
    explicit ManifestCheck(PathOf path_of, std::size_t expected = 0);

    [[nodiscard]] static Result<void> format(std::uint32_t format);
    /// The rules of one file: its path, that no file before has it (in letter case folded), its
    /// hash and its chunk layout.
    [[nodiscard]] Result<void> file(const model::FileEntry& file);
    /// Once every file was checked: no file is the folder of another.
    [[nodiscard]] Result<void> finish(const std::stop_token& stop = {}) const;

private:
    // The files' folded paths as a table of positions, 8 bytes a slot instead of a string a
    // path, so that a build of a million files checks in a few MB. A path's folded text is
    // made again only when a part of its hash matches.
    struct Slot {
        std::uint32_t file = 0;  // its position plus one; 0 for none
        std::uint32_t tag = 0;   // the high half of its hash
    };
    // Where `folded` (whose hash is `hash`) is in the table, or the free slot where it goes.
    std::size_t position_of(std::string_view folded, std::uint64_t hash) const;
    // Twice the slots, for more files than expected.
    void grow();

    PathOf path_of_;
    std::vector<Slot> slots_;
    std::uint32_t files_ = 0;
};

std::uint64_t total_file_size(std::span<const model::FileEntry> files);
std::uint64_t total_chunk_size(std::span<const model::ChunkRef> chunks);

/// The entries of a list by path, built once in O(n log n) so that each lookup takes O(log n).
/// It keeps positions only (4 bytes a file), never pointers, so that it stays right when the list
/// it was built over moves or is copied with it; it is asked with that list (or an equal one).
class FileIndex {
public:
    FileIndex() = default;
    explicit FileIndex(std::span<const model::FileEntry> files);

    /// The first entry of `files` whose path equals `path` byte for byte, or none.
    const model::FileEntry* find(std::span<const model::FileEntry> files,
                                 std::string_view path) const;

private:
    std::vector<std::uint32_t> by_path_;  // positions in the list, ordered by path then position
};

/// Exactly `chunk.size` bytes at `chunk.offset` of a local file, unchecked; a short file is an
/// I/O error, and so is anything but a regular file (links followed), refused without blocking.
[[nodiscard]] Result<std::string> read_chunk_from_file(const std::filesystem::path& file,
                                                       const model::ChunkRef& chunk);

/// BLAKE3 of the whole file as lower-case hex, streamed in 64 KiB blocks. Only a regular file
/// (links followed) is read; anything else, a FIFO included, is an I/O error without blocking.
[[nodiscard]] Result<std::string> hash_file(const std::filesystem::path& file);

}  // namespace lt::engine
