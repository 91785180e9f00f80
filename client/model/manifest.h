#pragma once

// Build manifests: every file of one build and the content-addressed chunks it is made of.
// The readers check types and keys only; whether a manifest is usable is the install engine's
// check.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "core/uuid.h"

namespace lt::model {

struct ChunkRef {
    std::string id;  // BLAKE3 of the plain content, 64 lower-case hex digits
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    bool operator==(const ChunkRef&) const = default;
};

struct FileEntry {
    std::string path;  // "<target>/<path below the target's root>"
    std::uint64_t size = 0;
    std::string hash;  // BLAKE3 of the whole file
    bool executable = false;
    std::vector<ChunkRef> chunks;
    bool operator==(const FileEntry&) const = default;
};

struct Manifest {
    std::uint32_t format = 0;
    std::vector<FileEntry> files;
    bool operator==(const Manifest&) const = default;
};

/// The detection's manifests by build id, kept in detect-manifests.json in ascending id order.
using ManifestCache = std::map<Uuid, Manifest>;

/// Appends the compact text of a manifest (the text of manifest.json). Never fails.
void serialize_manifest(std::string& out, const Manifest& manifest);
/// The same text, handed to `sink` a piece at a time: a large build's manifest text is never
/// held whole. The sink's error is returned as it is.
[[nodiscard]] Result<void> write_manifest_text(
    const std::function<Result<void>(std::string_view)>& sink, const Manifest& manifest);

/// One whole document holding a manifest (manifest.json); only white space may follow.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view text);

/// Reads a block of a text into `into`: the bytes read, 0 at its end.
using ReadBlock = std::function<std::size_t(std::span<char> into)>;

/// The manifest of a text in the compact form serialize_manifest writes, read a block at a time
/// so that a large build's text is never held whole: what parse_manifest of the whole text
/// gives. None for a text in any other form, or one that doesn't read: parse_manifest of the
/// whole text says what it holds or why it doesn't read.
std::optional<Manifest> parse_compact_manifest(const ReadBlock& read);

/// The same text read a file entry at a time, for a reader that keeps only part of each, so
/// that not even the manifest is held whole: `format` is given the manifest's format before any
/// file, then `file` each file entry in order, to keep. True when the whole text was read;
/// false for a text that parse_compact_manifest refuses, or as soon as `format` or `file`
/// answers false (to stop reading).
[[nodiscard]] bool read_compact_manifest(const ReadBlock& read,
                                         const std::function<bool(std::uint32_t)>& format,
                                         const std::function<bool(FileEntry&&)>& file);

/// The text of detect-manifests.json: an object keyed by build id in any UUID text form. A key
/// that is not a UUID fails the whole text; a build id met twice keeps the later manifest.
[[nodiscard]] Result<ManifestCache> parse_manifest_cache(std::string_view text);

}  // namespace lt::model

namespace lt::json {

template <>
struct Record<model::ChunkRef> {
    using T = model::ChunkRef;
    static constexpr std::string_view name = "ChunkRef";
    static constexpr auto fields = std::tuple{
        required("id", &T::id), required("offset", &T::offset), required("size", &T::size)};
};

template <>
struct Record<model::FileEntry> {
    using T = model::FileEntry;
    static constexpr std::string_view name = "FileEntry";
    static constexpr auto fields = std::tuple{
        required("path", &T::path), required("size", &T::size), required("hash", &T::hash),
        defaulted("executable", &T::executable), required("chunks", &T::chunks)};
};

template <>
struct Record<model::Manifest> {
    using T = model::Manifest;
    static constexpr std::string_view name = "Manifest";
    static constexpr auto fields =
        std::tuple{required("format", &T::format), required("files", &T::files)};
};

}  // namespace lt::json
