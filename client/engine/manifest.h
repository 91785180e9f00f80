#pragma once

// Build manifests: the check every manifest passes before use and small helpers over manifests
// and local files.

#include <cstdint>
#include <filesystem>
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

std::uint64_t total_file_size(std::span<const model::FileEntry> files);
std::uint64_t total_chunk_size(std::span<const model::ChunkRef> chunks);

/// The first entry whose path equals `path` byte for byte. A scan: for one lookup; many go
/// through a FileIndex.
const model::FileEntry* find_file_entry(const model::Manifest& manifest, std::string_view path);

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
