#pragma once

// Which DAW runs, and whether a program is open: the questions behind "never replace a plug-in
// a host may have loaded, nor an application that is open". Both answer from a snapshot the
// caller takes (`Library::process_list`), so callers on the blocking pool pay for one listing
// and tests hand in their own. Stateless; any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/processes.h"

namespace lt::library {

using ProcessLister = std::function<Result<platform::ProcessList>(platform::ProcessDetail detail)>;

/// A process name as the DAW table compares it: invalid UTF-8 replaced, lower-cased, one
/// trailing ".exe" cut.
std::string normalize_process_name(std::string_view name);

/// The display name of the first listed DAW (or plug-in host) that runs, if one does.
std::optional<std::string> running_daw(const platform::ProcessList& processes);

/// Whether some process runs the program at `path`: its executable is that program, or, for a
/// script, its interpreter's first operand is. Links in `path` are resolved first, so a
/// program started through a link and one whose file has since been replaced both count.
bool is_path_running(const std::filesystem::path& path, const platform::ProcessList& processes);

}  // namespace lt::library
