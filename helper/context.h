#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/plan.h"
#include "helper/report.h"
#include "platform/system_folders.h"

namespace lt::helper {

// Where the plan's names point on this computer, and which of them may be written at all.

/// Where shortcuts and Apps & features entries go.
struct ShellTarget {
    enum class Kind {
        native,       // .desktop launchers and entries in the file-backed registry
        unavailable,  // every shell operation fails
        file_backed,  // plain record files below `root` (the install-root override)
    };
    Kind kind = Kind::unavailable;
    /// file_backed: the records' root folder.
    std::filesystem::path root;
    /// native: the folders the registry's hives hang below (ProgramData and LocalAppData); each
    /// hive lives in loomtide/registry/HKLM or HKCU below its folder.
    std::filesystem::path machine_registry_base;
    std::filesystem::path user_registry_base;

    static ShellTarget native(const platform::SystemFolders& folders) {
        return {Kind::native, {}, folders.program_data, folders.local_app_data};
    }
    static ShellTarget file_backed(std::filesystem::path records) {
        return {Kind::file_backed, std::move(records), {}, {}};
    }
};

/// Whose staged files the helper may read: the user who asked for the elevation, and that
/// user's data folder (the one that holds the plan's "helper" folder), which must be the user's.
struct StagingOwner {
    uid_t uid = 0;
    std::filesystem::path data_folder;
};

/// A folder of Loomtide's own programs, known by what it is on disk however it is reached.
struct LoomtideFolder {
    dev_t dev = 0;
    ino_t ino = 0;
    std::filesystem::path path;  // where it really is, for messages
    bool operator==(const LoomtideFolder&) const = default;
};

/// Whether every existing folder a walk passes through must belong to an administrator: on in
/// the elevated helper, off where the launcher applies a plan itself.
enum class OwnerCheck { off, on };

class UserFiles;
class TurnWatch;

struct ApplyContext {
    /// Named as the uninstaller in Apps & features entries and used as their default icon.
    std::optional<std::filesystem::path> launcher_exe;
    ShellTarget shell;
    std::map<std::pair<InstallScope, LinkLocation>, std::filesystem::path> shortcut_folders;
    std::set<InstallScope> writable_scopes;
    std::map<InstallTarget, std::filesystem::path> install_folders;
    /// Where owners are checked (the helper), every staged source must be a file of this user
    /// in <data folder>/products/<product>/staging, every folder from the data folder down
    /// being the user's too; without it no staged file is read there.
    std::optional<StagingOwner> staging_owner;
    /// Where set, the staged files are opened with the staging owner's rights, through it
    /// (user_files.h); else with this process's.
    UserFiles* user_files = nullptr;
    /// Where the helper records which accounts' installs list each machine-wide file
    /// (installs_record.h); none in the launcher's own contexts.
    std::optional<std::filesystem::path> installs_folder;
    /// How long a run waits for its turn at that record (turns.h) before it gives up, when no
    /// launcher hears that it waits: a run may take minutes (large files, a slow disk), never
    /// as long as a launcher waits for one.
    std::chrono::milliseconds record_lock_wait = std::chrono::minutes(5);
    /// Told when the run has to wait for its turn at that record; with it, the wait lasts as
    /// long as it wants.
    TurnWatch* turn_watch = nullptr;
    /// The helper's: the folders of Loomtide's own programs, inside which no operation may
    /// change anything (loomtide_folders.h); none where the launcher applies a plan itself.
    std::optional<std::vector<LoomtideFolder>> loomtide_folders;
};

/// The machine-wide folder of a plug-in target (VST3, CLAP, OBS) on Linux: "vst3", "clap" and
/// "obs-plugins" below ProgramFilesCommon (/usr/local/lib), the place of locally installed
/// software where Linux hosts look for them. Empty for other targets.
std::filesystem::path plugin_folder(const platform::SystemFolders& folders, InstallTarget target);

/// The launcher's file names beside the helper, in the order they are looked for.
inline constexpr std::array<std::string_view, 2> launcher_program_names = {"loomtide", "client"};

/// The launcher program beside the running program ("loomtide", else "client"), if present.
std::optional<std::filesystem::path> find_launcher_exe();

/// The helper's record folder below ProgramData: one "<uid>.json" per account (installs_record.h).
std::filesystem::path installs_folder(const std::filesystem::path& program_data);

/// The helper's machine-wide context over the given folders.
ApplyContext allowed_roots(const platform::SystemFolders& folders,
                           std::optional<std::filesystem::path> launcher_exe);

/// The helper's context from this machine's folders; an empty context when they can't be found.
ApplyContext build_apply_context();

/// The staging owner of a helper run: `uid`, and the data folder whose "helper" folder holds
/// the plan. None when the plan lies anywhere else, or its path isn't a plain full path (with
/// "." or ".." in it, its text could name another folder than the one the plan is in).
std::optional<StagingOwner> staging_owner_for(const std::filesystem::path& plan_path, uid_t uid);

}  // namespace lt::helper
