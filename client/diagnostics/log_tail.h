#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lt::diagnostics {

inline constexpr std::size_t recent_log_limit = 40;

/// The last `limit` lines of the log, oldest first: the first rotated generation
/// ("loomtide.1.log" beside the current file) and then the current file. A file that is
/// missing, unreadable or not UTF-8 is left out without a word. The current file is cut at its
/// last line feed first, since the logger may be half-way through a line. None: no log file.
std::vector<std::string> recent_log_lines(const std::optional<std::filesystem::path>& log_file,
                                          std::size_t limit = recent_log_limit);

}  // namespace lt::diagnostics
