#pragma once

// What an installed product keeps in its product folder: the manifest of the build on disk
// (manifest.json) and the layout applied with it (windows.json). Everything here blocks on the
// disk; callers run it on a pool thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include "client/model/layout.h"
#include "client/model/manifest.h"
#include "client/model/pending.h"
#include "core/result.h"

namespace lt::engine {

inline constexpr std::string_view manifest_file_name = "manifest.json";
inline constexpr std::string_view applied_file_name = "windows.json";
/// What the last verify found damaged or missing and no install has put right since.
inline constexpr std::string_view damaged_file_name = "damaged.json";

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

/// What the last verify found damaged or missing, not yet put right; none when nothing is (or
/// the record doesn't read).
std::optional<model::Damaged> read_damaged(const std::filesystem::path& product_dir);
/// Records a verify's findings, replacing the last ones; findings of nothing remove the record.
/// Written so that it survives a power cut: a resumed repair or any later install goes by it.
[[nodiscard]] Result<void> write_damaged(const std::filesystem::path& product_dir,
                                         const model::Damaged& damaged);

}  // namespace lt::engine
