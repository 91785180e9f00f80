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

/// Replaces `target` with `bytes`: writes `temp` (by default `target` + ".tmp", in the same
/// folder), flushes it to disk, then renames it over `target`. A crash leaves either the old or
/// the new content, never a mix; the temporary file is removed on failure. Like any rename-based
/// scheme it does not protect against a concurrent writer of the same target.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& target,
                                                 std::string_view bytes,
                                                 const std::filesystem::path& temp = {});

}  // namespace lt
