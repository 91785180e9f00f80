#pragma once

#include <filesystem>

#include "core/result.h"

namespace lt::platform {

// The eight known folders the install code needs, in their fixed order. On Linux they come from
// FHS and XDG paths (see system_folders_linux.cpp). Code that writes into them takes the table as
// a parameter, so tests hand in temporary folders and never touch the real ones.
struct SystemFolders {
    std::filesystem::path program_files;         // /opt
    std::filesystem::path program_files_common;  // /usr/local/lib
    std::filesystem::path program_data;          // /var/lib
    std::filesystem::path local_app_data;        // $XDG_DATA_HOME
    std::filesystem::path common_programs;       // /usr/local/share/applications
    std::filesystem::path public_desktop;        // /usr/local/share/applications
    std::filesystem::path programs;              // $XDG_DATA_HOME/applications
    std::filesystem::path desktop;               // the XDG desktop folder

    bool operator==(const SystemFolders&) const = default;
};

enum class KnownFolder {
    program_files,
    program_files_common,
    program_data,
    local_app_data,
    common_programs,
    public_desktop,
    programs,
    desktop,
};

/// The folder's absolute path, or {system_folder, "can't find a system folder: {}"}.
[[nodiscard]] Result<std::filesystem::path> known_folder_path(KnownFolder folder);

/// All eight folders, or the error of the first lookup that failed.
[[nodiscard]] Result<SystemFolders> system_folders();

/// The file-backed registry's hive folders: one folder per key, one JSON file per key's values.
std::filesystem::path machine_registry_folder(const SystemFolders& folders);  // HKLM
std::filesystem::path user_registry_folder(const SystemFolders& folders);     // HKCU

}  // namespace lt::platform
