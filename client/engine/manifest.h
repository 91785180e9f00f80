#pragma once

// Build manifests: the check every manifest passes before use, the error type shared with the
// chunk frame and chunk download, and small helpers over manifests and local files.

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

/// The error of manifest checks, chunk frames and chunk reads.
class DepotError {
public:
    enum class Kind { io, unsafe_path, invalid_manifest, corrupt_chunk };

    static DepotError io(std::string os_text) { return {Kind::io, std::move(os_text)}; }
    static DepotError unsafe_path(std::string path) { return {Kind::unsafe_path, std::move(path)}; }
    static DepotError invalid_manifest(std::string reason) {
        return {Kind::invalid_manifest, std::move(reason)};
    }
    static DepotError corrupt_chunk(std::string id) { return {Kind::corrupt_chunk, std::move(id)}; }

    Kind kind() const { return kind_; }
    /// What the kind carries: the OS text, the path, the reason or the chunk id.
    const std::string& detail() const { return detail_; }
    /// The display text, e.g. "invalid manifest: bad hash for VST3/a".
    std::string text() const;
    /// As a command error with `code` ("bad_build", "corrupt", "io") and the display text.
    Error to_error(std::string code) const { return Error{std::move(code), text()}; }

    bool operator==(const DepotError&) const = default;

private:
    DepotError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

template <class T = void>
using DepotResult = tl::expected<T, DepotError>;

/// True for exactly 64 lower-case hex digits: the form of chunk ids and file hashes.
bool is_digest_text(std::string_view text);

/// Checks a manifest before any other use; the first failing rule, in manifest order, is the
/// result.
[[nodiscard]] DepotResult<> validate_manifest(const model::Manifest& manifest);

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
