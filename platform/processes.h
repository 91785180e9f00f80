#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace lt::platform {

/// One running process as far as this user may see it.
struct ProcessEntry {
    /// The names it goes by: the basename of argv[0] (split on '/' and '\', so programs run
    /// under a Windows compatibility layer keep their own name), of its executable and its
    /// kernel name. The kernel name is cut to 15 bytes, hence the others. No duplicates.
    std::vector<std::string> names;
    /// Its executable, links resolved; when the file was replaced after the start, the path
    /// it had. Only when asked for, and only when the system reveals it.
    std::optional<std::filesystem::path> exe;
    /// Its first operand (the first argument after argv[0] that is not an option), made
    /// absolute against its working folder and with links resolved: for a program that is a
    /// script, the executable is the interpreter and this is the script. Only with paths, and
    /// only when the operand is absolute or the working folder can be read.
    std::optional<std::filesystem::path> operand = std::nullopt;
};

using ProcessList = std::vector<ProcessEntry>;

/// What a snapshot tells of each process: its name alone, or its paths too (slower: each
/// process's links and command line are read).
enum class ProcessDetail { names, paths };

/// A fresh snapshot of the running processes. Processes that end while it is taken are left
/// out. Thread-safe; slow enough for a blocking pool.
///
/// Error codes:
///   io  the process table (/proc) could not be opened; the system's text
[[nodiscard]] Result<ProcessList> process_list(ProcessDetail detail);

}  // namespace lt::platform
