#pragma once

// What an installed product keeps in its product folder: the manifest of the build on disk
// (manifest.json) and the layout applied with it (windows.json). Everything here blocks on the
// disk; callers run it on a pool thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include "client/model/layout.h"
#include "client/model/manifest.h"
#include "core/result.h"

namespace lt::engine {

inline constexpr std::string_view manifest_file_name = "manifest.json";
inline constexpr std::string_view applied_file_name = "windows.json";

/// The stored manifest, or none when it is missing, unreadable, not one manifest, or one that
/// validate_manifest refuses (an unsafe path, a duplicate, a broken chunk layout).
std::optional<model::Manifest> read_stored_manifest(const std::filesystem::path& product_dir);
/// The stored manifest as uninstall needs it: none when there is no manifest.json at all, else
/// the manifest, or why it can't be used: {records_newer, the format} for a manifest of a format
/// a newer launcher writes, {records_unreadable, why} for one that doesn't read or check.
[[nodiscard]] Result<std::optional<model::Manifest>> load_stored_manifest(
    const std::filesystem::path& product_dir);

/// The stored layout, under the same rules.
std::optional<model::Applied> read_applied(const std::filesystem::path& product_dir);

/// Both records are replaced atomically (temporary file, flush, rename): a torn record would
/// make verify trust every file and uninstall forget every file.
[[nodiscard]] Result<void> write_stored_manifest(const std::filesystem::path& product_dir,
                                                 const model::Manifest& manifest);
[[nodiscard]] Result<void> write_applied(const std::filesystem::path& product_dir,
                                         const model::Applied& applied);

}  // namespace lt::engine
