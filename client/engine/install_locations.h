#pragma once

// Where each install target lives on this computer, and build paths turned into full paths.
// One record is made at start-up and only read afterwards; every product gets a copy that
// carries its layout and desktop-shortcut choice, because the Applications folder depends on
// the layout. Pure values, callable from any thread.
//
// Error codes:
//   bad_build           a build path that does not start with a target
//   unsupported_target  a target with no folder here (the entry's reason is the message)

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/model/enums.h"
#include "client/model/layout.h"
#include "client/model/manifest.h"
#include "client/model/payloads.h"
#include "core/result.h"
#include "helper/context.h"
#include "platform/system_folders.h"

namespace lt::engine {

using model::InstallTarget;

/// The environment variable that redirects every target into one folder.
inline constexpr const char* install_root_env = "LOOMTIDE_INSTALL_ROOT";

/// A target's folder, or why it has none here.
using TargetRoot = std::variant<std::filesystem::path, std::string>;

struct InstallLocations {
    /// The install-root override, when it is set.
    std::optional<std::filesystem::path> install_root;
    /// The layout of the product this copy was made for; none in the start-up record.
    std::optional<model::WindowsInstall> layout;
    /// None under the override and when the lookup failed.
    std::optional<platform::SystemFolders> known_folders;
    std::map<InstallTarget, TargetRoot> roots;
    /// The product's desktop-shortcut choice; unset in the start-up record.
    std::optional<bool> desktop_shortcut;

    bool operator==(const InstallLocations&) const = default;
};

/// The start-up record from this process: the override from the environment, else the
/// system folders. Never fails; a failed lookup becomes every target's reason.
InstallLocations init_install_locations();

/// The same from given inputs: `override_root` is the override's value when the variable is
/// present (the empty text included), `folders` the lookup's answer.
InstallLocations make_install_locations(std::optional<std::string> override_root,
                                        const Result<platform::SystemFolders>& folders);

/// A product's copy of `base` with its layout and shortcut choice; without the override the
/// roots are rebuilt for the layout.
InstallLocations install_locations_for(const InstallLocations& base,
                                       std::optional<model::WindowsInstall> layout,
                                       std::optional<bool> desktop_shortcut);

/// The target's folder, or {unsupported_target, reason}.
[[nodiscard]] Result<std::filesystem::path> target_root(const InstallLocations& locations,
                                                        InstallTarget target);

/// The target's entry as it stands (folder or reason), or none when the map has no entry.
std::optional<std::pair<InstallTarget, TargetRoot>> target_root_entry(
    const InstallLocations& locations, InstallTarget target);

/// The full path of a build path: the target's folder joined with the rest, unchanged. A rest
/// that is not a safe relative path (absolute, or with an empty, "." or ".." component) is
/// refused as bad_build, so the answer always lies inside the target's folder.
[[nodiscard]] Result<std::filesystem::path> install_path(const InstallLocations& locations,
                                                         std::string_view build_path);

/// The target of a build path and the rest after the first '/' (which may be empty).
[[nodiscard]] Result<std::pair<InstallTarget, std::string>> split_target_path(
    std::string_view build_path);

/// The top-level items a file list installs: each path cut to its first two components,
/// duplicates dropped, sorted by bytes, then resolved; paths that don't resolve are left out.
std::vector<std::filesystem::path> resolve_install_paths(const InstallLocations& locations,
                                                         std::span<const model::FileEntry> files);

/// True when the Applications folder lies in the user's own folders (no layout, or a layout
/// whose application folder is under the user programs folder).
bool applications_per_user(const InstallLocations& locations);

/// Whether the file at `build_path` is machine-wide, placed by the helper: other accounts'
/// installs may share it, and their updates move it (shared_files.h). Files of every target are,
/// but an application folder per user's; none are under the install-root override, nor is a
/// path that names no target.
bool machine_wide_file(const InstallLocations& locations, std::string_view build_path);

/// The folders the front-end shows for a start-up record: each target's folder (none for a
/// target that has a reason instead), and for each base of an application folder the folder
/// that holds it.
model::InstallFolders shown_install_folders(const InstallLocations& locations);

/// LocalAppData/Programs.
std::filesystem::path user_programs_dir(const platform::SystemFolders& folders);

/// The in-process context of the ordinary launcher: the per-user Applications folder of
/// `product` (when it is per-user), the user's shortcut folders, user scope only. Empty when
/// the system folders are unknown.
helper::ApplyContext user_shell_context(const InstallLocations& product,
                                        std::optional<std::filesystem::path> launcher_exe);

/// The in-process context under the override: every target, shortcut and entry below `root`,
/// machine and user scope both.
helper::ApplyContext override_shell_context(const std::filesystem::path& root);

}  // namespace lt::engine
