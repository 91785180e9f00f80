#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace lt {

/// {io, the error's own text}: how file-system and OS failures become error records.
Error io_error(const std::error_code& ec);
/// The same for an errno value.
Error errno_error(int err);

/// Reads a whole file into memory.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

/// How long a replaced file's new content must last.
enum class Durability {
    /// The file is flushed before the rename and its folder after it: once the call returns, a
    /// power cut leaves the new content in place (what records and stores need).
    lasting,
    /// Nothing is flushed: for caches whose every read checks what it reads.
    checked_on_read,
};

/// Replaces `target` with `bytes`: writes `temp` (by default `target` + ".tmp", in the same
/// folder), then renames it over `target`. A crash leaves either the old or the new content,
/// never a mix; the temporary file is removed on failure. Like any rename-based scheme it does
/// not protect against a concurrent writer of the same target.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& target,
                                                 std::string_view bytes,
                                                 const std::filesystem::path& temp = {},
                                                 Durability durability = Durability::lasting);

/// Flushes a folder's entries (a rename or a new name in it) to disk; the system's error, or
/// none. `dir_fd` may be an O_PATH descriptor. File systems that can't flush folders count as
/// done.
[[nodiscard]] std::error_code sync_folder(int dir_fd);

}  // namespace lt
