#pragma once

// What an installed product keeps in its product folder: the manifest of the build on disk
// (manifest.json) and the layout applied with it (windows.json), and the intent of a plan under
// way (pending.json, whose use pending.h tells). Everything here blocks on the disk; callers run
// it on a pool thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/model/layout.h"
#include "client/model/manifest.h"
#include "client/model/pending.h"
#include "core/result.h"

namespace lt::engine {

inline constexpr std::string_view manifest_file_name = "manifest.json";
inline constexpr std::string_view applied_file_name = "windows.json";
/// The BLAKE3 of manifest.json as a plan that the helper carried out wrote it, and the
/// generation of the helper's record of installs then: while both hold, that record lists every
/// machine-wide file of the product for this account.
inline constexpr std::string_view listed_file_name = "listed-by-helper";
/// What the last verify found damaged or missing and no install has put right since.
inline constexpr std::string_view damaged_file_name = "damaged.json";
/// The shared files whose record follows another product's content, with the build's own.
inline constexpr std::string_view followed_file_name = "followed.json";

/// The stored manifest, or none when it is missing, unreadable, not one manifest, or one that
/// validate_manifest refuses (an unsafe path, a duplicate, a broken chunk layout).
std::optional<model::Manifest> read_stored_manifest(const std::filesystem::path& product_dir);
/// Takes a stored manifest's files a file entry at a time (read_stored_files).
class StoredFiles {
public:
    virtual ~StoredFiles() = default;
    /// At most this many files are coming: room for them may be kept at once.
    virtual void expect(std::size_t /*files_at_most*/) {}
    /// The next file of the manifest, in its order.
    virtual void take(model::FileEntry&& file) = 0;
    /// The path of the i-th file taken, as it was given.
    [[nodiscard]] virtual std::string_view path(std::uint32_t i) const = 0;
    /// Every file taken goes: the text is read again another way.
    virtual void clear() = 0;
};
/// The stored manifest's files handed to `files` a file entry at a time, so that a reader that
/// keeps part of each never holds the whole manifest. True when they are the files
/// read_stored_manifest answers; false when it answers none, and what `files` took is then no
/// manifest's.
[[nodiscard]] bool read_stored_files(const std::filesystem::path& product_dir, StoredFiles& files);
/// The stored manifest as uninstall needs it: none when there is no manifest.json at all, else
/// the manifest, or why it can't be used: {records_newer, the format} for a manifest of a format
/// a newer launcher writes, {records_unreadable, why} for one that doesn't read or check.
[[nodiscard]] Result<std::optional<model::Manifest>> load_stored_manifest(
    const std::filesystem::path& product_dir);

/// The stored layout, under the same rules.
std::optional<model::Applied> read_applied(const std::filesystem::path& product_dir);

/// Both records are replaced atomically (temporary file, flush, rename): a torn record would
/// make verify trust every file and uninstall forget every file.
/// `digest`, when given, gets the BLAKE3 of the text written.
[[nodiscard]] Result<void> write_stored_manifest(const std::filesystem::path& product_dir,
                                                 const model::Manifest& manifest,
                                                 std::string* digest = nullptr);
[[nodiscard]] Result<void> write_applied(const std::filesystem::path& product_dir,
                                         const model::Applied& applied);

/// Whether the helper lists this account's machine-wide files of the product as manifest.json
/// has them now: a plan the helper carried out wrote manifest.json last, and the helper's record
/// is still of the generation it was then (`generation`, the record's now; none when a helper
/// of another version changed it since). Any other change of manifest.json (verify following a
/// file another account moved, a launcher that knows nothing of this) or of the record leaves
/// the note naming something else, and the next plan lists every file again.
bool listed_by_helper(const std::filesystem::path& product_dir,
                      const std::optional<std::string>& generation);
/// Notes that the helper lists the files of manifest.json as it was written (`digest`) in the
/// record's `generation`.
[[nodiscard]] Result<void> note_listed_by_helper(const std::filesystem::path& product_dir,
                                                 std::string_view digest,
                                                 std::string_view generation);
/// What the last verify found damaged or missing, not yet put right; none when nothing is (or
/// the record doesn't read).
std::optional<model::Damaged> read_damaged(const std::filesystem::path& product_dir);
/// Records a verify's findings, replacing the last ones; findings of nothing remove the record.
/// Written so that it survives a power cut: a resumed repair or any later install goes by it.
[[nodiscard]] Result<void> write_damaged(const std::filesystem::path& product_dir,
                                         const model::Damaged& damaged);

/// What followed.json says the product's build gives the files whose record follows another
/// product's content, by build path; empty when there is no such record (or it doesn't read).
std::map<std::string, std::string> read_followed(const std::filesystem::path& product_dir);
/// Replaces followed.json so that it survives a power cut; nothing to say removes it.
[[nodiscard]] Result<void> write_followed(const std::filesystem::path& product_dir,
                                          const std::map<std::string, std::string>& builds);

inline constexpr std::string_view pending_file_name = "pending.json";

/// Largest pending.json read at all: a manifest as large as manifest.json may be, and the
/// paths it writes and removes.
inline constexpr std::uint64_t max_pending_size = 1024ull << 20;

/// The intent in the product folder, or none when there is none (or it doesn't read). Only a
/// regular file is read: a FIFO or a link there is never waited on nor followed.
std::optional<model::PendingChange> read_pending(const std::filesystem::path& product_dir);

/// Whether an intent stands in the product folder: its change may have stopped part-way, or
/// ran to its end without being recorded. Only a name is looked up; the intent isn't read.
bool intent_stands(const std::filesystem::path& product_dir);

/// The bytes of pending.json as they are, to put back with restore_pending; none when there is
/// no such file.
std::optional<std::string> read_pending_text(const std::filesystem::path& product_dir);

/// Writes the intent so that it survives a power cut; an error means nothing may be applied.
[[nodiscard]] Result<void> write_pending(const std::filesystem::path& product_dir,
                                         const model::PendingChange& change);

/// Removes the intent; the folder is flushed so that it can't come back after a power cut once
/// the records it stood for are written.
[[nodiscard]] Result<void> drop_pending(const std::filesystem::path& product_dir);

/// Takes back the intent of a plan of which nothing ran: pending.json holds again what it held
/// before (`earlier`, from read_pending_text), or goes.
[[nodiscard]] Result<void> restore_pending(const std::filesystem::path& product_dir,
                                           const std::optional<std::string>& earlier);

}  // namespace lt::engine
