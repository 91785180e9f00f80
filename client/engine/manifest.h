#pragma once

// Build manifests: the check every manifest passes before use and small helpers over manifests
// and local files.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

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
[[nodiscard]] Result<void> validate_manifest(const model::Manifest& manifest);

std::uint64_t total_file_size(std::span<const model::FileEntry> files);
std::uint64_t total_chunk_size(std::span<const model::ChunkRef> chunks);

/// The first entry whose path equals `path` byte for byte.
const model::FileEntry* find_file_entry(const model::Manifest& manifest, std::string_view path);

/// Exactly `chunk.size` bytes at `chunk.offset` of a local file, unchecked; a short file is an
/// I/O error, and so is anything but a regular file (links followed), refused without blocking.
[[nodiscard]] Result<std::string> read_chunk_from_file(const std::filesystem::path& file,
                                                       const model::ChunkRef& chunk);

/// BLAKE3 of the whole file as lower-case hex, streamed in 64 KiB blocks. Only a regular file
/// (links followed) is read; anything else, a FIFO included, is an I/O error without blocking.
[[nodiscard]] Result<std::string> hash_file(const std::filesystem::path& file);

}  // namespace lt::engine
