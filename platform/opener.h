#pragma once

// The system's opener: addresses go to their default handler, files are shown in the file
// manager. Both may be called from any thread.

#include <filesystem>
#include <string>

#include "core/result.h"

namespace lt::platform {

/// Opens `url` with the default handler of its scheme; fails with code "opener" and the
/// system's own text when nothing opens it.
Result<void> open_url(const std::string& url);

/// Shows `path` selected in the file manager; where no file manager offers that, opens its
/// folder (the path itself when it is a folder).
Result<void> reveal_path(const std::filesystem::path& path);

}  // namespace lt::platform
