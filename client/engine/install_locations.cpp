/*
 * Works out where each install target lives and turns build paths ("Target/rest") into full paths
 * inside those folders. make_install_locations builds a start-up record whose `roots` map holds
 * either a folder or a reason for each target. The record comes from one of three sources: the
 * install-root override, the system folders, or a failed folder lookup. install_locations_for
 * copies that record for a product and rebuilds the Applications root from the product's layout.
 * target_root, install_path and the functions after them only read `roots`. The last two functions
 * build the helper's in-process context, one for the ordinary case and one for the override.
 */
#include "client/engine/install_locations.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "client/engine/targets.h"
#include "core/text.h"
#include "helper/context.h"

namespace lt::engine {
namespace {

namespace fs = std::filesystem;

// The maker's name is spelled with spaces in the programs folder and without in Support.
constexpr std::string_view maker_programs_folder = "Fernhollow Sound Guild";
constexpr std::string_view maker_support_folder = "FernhollowSoundGuild";
// Stored as a std::string, this text is the components target's reason, and target_root returns it
// as the unsupported_target message.
constexpr std::string_view components_reason = "Audio Units only exist on macOS";

// With no layout the root is the maker's own folder under the user programs folder. With a
// local_app_data_programs base it is the bare user programs folder. Any other layout, including
// one without an app_dir, uses Program Files. For the latter two, the application folder's own
// subpath comes from the build path.
fs::path applications_root(const platform::SystemFolders& folders,
                           const std::optional<model::WindowsInstall>& layout) {
    if (!layout)
        return user_programs_dir(folders) / maker_programs_folder;
    if (layout->app_dir && layout->app_dir->base == model::AppDirBase::local_app_data_programs)
        return user_programs_dir(folders);
    return folders.program_files;
}

// Yields one entry per target. Only components holds a reason instead of a folder, so target_root
// refuses it here.
std::map<InstallTarget, TargetRoot> root_table(const platform::SystemFolders& folders,
                                               const std::optional<model::WindowsInstall>& layout) {
    return {
        {InstallTarget::applications, applications_root(folders, layout)},
        // The plug-in folders are the helper's, where Linux hosts look for plug-ins.
        {InstallTarget::vst3, helper::plugin_folder(folders, helper::InstallTarget::vst3)},
        {InstallTarget::components, std::string(components_reason)},
        {InstallTarget::clap, helper::plugin_folder(folders, helper::InstallTarget::clap)},
        {InstallTarget::support, folders.program_data / maker_support_folder},
        {InstallTarget::obs, helper::plugin_folder(folders, helper::InstallTarget::obs)},
    };
}

// Each target gets its own subfolder named by target_name, e.g. "/sandbox" gives "/sandbox/VST3".
std::map<InstallTarget, TargetRoot> override_table(const fs::path& root) {
    std::map<InstallTarget, TargetRoot> roots;
    for (InstallTarget target : all_targets) roots.emplace(target, root / target_name(target));
    return roots;
}

std::string bad_build_path(std::string_view build_path) {
    return std::string(build_path) + " isn't under Applications/, VST3/, Components/, CLAP/ or " +
           "Support/";
}

}  // namespace

// The variable's presence, not its content, selects the override, so an empty value yields an
// empty install root. The empty SystemFolders only fills the parameter: make_install_locations
// returns before reading it when an override is given.
InstallLocations init_install_locations() {
    std::optional<std::string> override_root;
    if (const char* value = std::getenv(install_root_env))
        override_root = value;
    if (override_root)
        return make_install_locations(std::move(override_root),
                                      Result<platform::SystemFolders>(platform::SystemFolders{}));
    return make_install_locations(std::nullopt, platform::system_folders());
}

// The override wins over the folders. When the lookup failed, every target in all_targets gets the
// lookup's error message as its reason and known_folders stays unset.
InstallLocations make_install_locations(std::optional<std::string> override_root,
                                        const Result<platform::SystemFolders>& folders) {
    InstallLocations locations;
    if (override_root) {
        locations.install_root = fs::path(*override_root);
        locations.roots = override_table(*locations.install_root);
        return locations;
    }
    if (folders) {
        locations.known_folders = *folders;
        locations.roots = root_table(*folders, std::nullopt);
        return locations;
    }
    for (InstallTarget target : all_targets)
        locations.roots.emplace(target, folders.error().message);
    return locations;
}

InstallLocations install_locations_for(const InstallLocations& base,
                                       std::optional<model::WindowsInstall> layout,
                                       std::optional<bool> desktop_shortcut) {
    InstallLocations copy = base;
    copy.layout = std::move(layout);
    copy.desktop_shortcut = desktop_shortcut;
    // Under the override the table doesn't depend on the layout, and after a failed lookup there
    // are no folders to rebuild from, so the reasons are kept. Otherwise the table is rebuilt from
    // scratch, so dropping the layout restores the default Applications root.
    if (!copy.install_root && copy.known_folders)
        copy.roots = root_table(*copy.known_folders, copy.layout);
    return copy;
}

Result<fs::path> target_root(const InstallLocations& locations, InstallTarget target) {
    // A missing entry and an entry holding a reason both fail as unsupported_target. The first is
    // named by the target, the second uses the stored reason.
    auto found = locations.roots.find(target);
    if (found == locations.roots.end())
        return fail("unsupported_target",
                    std::string(target_name(target)) + " isn't supported here");
    if (const auto* reason = std::get_if<std::string>(&found->second))
        return fail("unsupported_target", *reason);
    return std::get<fs::path>(found->second);
}

std::optional<std::pair<InstallTarget, TargetRoot>> target_root_entry(
    const InstallLocations& locations, InstallTarget target) {
    // Unlike target_root, a reason is returned as a value here rather than turned into an error.
    auto found = locations.roots.find(target);
    if (found == locations.roots.end())
        return std::nullopt;
    return *found;
}

Result<fs::path> install_path(const InstallLocations& locations, std::string_view build_path) {
    std::size_t slash = build_path.find('/');
    // "VST3" (no slash) and "VST3/" (nothing after it) are both refused before any target is
    // looked up.
    if (slash == std::string_view::npos || slash + 1 == build_path.size())
        return fail("bad_build", bad_build_path(build_path));
    // The prefix must match a target name exactly, so "vst3/a" is refused.
    auto target = parse_target(build_path.substr(0, slash));
    // Joined to an absolute or climbing rest, the root would not stay its parent.
    if (!target || !is_safe_relative_path(build_path.substr(slash + 1)))
        return fail("bad_build", bad_build_path(build_path));
    // A target holding a reason fails with that reason, not bad_build.
    LT_ASSIGN_OR_RETURN(fs::path root, target_root(locations, *target));
    return root / build_path.substr(slash + 1);
}

Result<std::pair<InstallTarget, std::string>> split_target_path(std::string_view build_path) {
    // Unlike install_path, the rest may be empty and is not checked for safety. Only a missing or
    // unknown prefix fails, e.g. "/VST3/a" has an empty prefix.
    std::size_t slash = build_path.find('/');
    std::optional<InstallTarget> target;
    if (slash != std::string_view::npos)
        target = parse_target(build_path.substr(0, slash));
    if (!target)
        return fail("bad_build", std::string(build_path) + " isn't inside an install target");
    return std::pair{*target, std::string(build_path.substr(slash + 1))};
}

std::vector<fs::path> resolve_install_paths(const InstallLocations& locations,
                                            std::span<const model::FileEntry> files) {
    std::set<std::string> tops;  // byte order, each once
    for (const model::FileEntry& file : files) {
        std::string_view path = file.path;
        std::size_t first = path.find('/');
        // For "VST3/P.vst3/Contents/x.vst3" the second slash is at 11, giving "VST3/P.vst3". For
        // "Support/readme.txt" there is no second slash, so substr takes the whole path.
        std::size_t second = first == std::string_view::npos ? first : path.find('/', first + 1);
        tops.emplace(path.substr(0, second));
    }
    std::vector<fs::path> resolved;
    // The result follows the set's build-path order, not the order of the full paths. Entries
    // whose target is unknown or has a reason are skipped silently.
    for (const std::string& top : tops)
        if (auto full = install_path(locations, top))
            resolved.push_back(std::move(*full));
    return resolved;
}

bool applications_per_user(const InstallLocations& locations) {
    // With no layout the default Applications root lies under the user programs folder, so it
    // counts as per-user.
    if (!locations.layout)
        return true;
    const auto& dir = locations.layout->app_dir;
    return dir && dir->base == model::AppDirBase::local_app_data_programs;
}

bool machine_wide_file(const InstallLocations& locations, std::string_view build_path) {
    // The override places everything below one folder, so no file there is shared between
    // accounts. A path naming no target also returns false.
    if (locations.install_root)
        return false;
    auto split = split_target_path(build_path);
    return split &&
           !(split->first == InstallTarget::applications && applications_per_user(locations));
}

model::InstallFolders shown_install_folders(const InstallLocations& locations) {
    model::InstallFolders shown;
    // A folder the page can't be sent as text is left out: the page names the target instead.
    auto text_of = [](const fs::path& folder) -> std::optional<std::string> {
        std::string text = folder.string();
        return is_valid_utf8(text) ? std::optional(std::move(text)) : std::nullopt;
    };
    for (const auto& [target, root] : locations.roots)
        if (const auto* folder = std::get_if<fs::path>(&root))
            if (auto text = text_of(*folder))
                shown.targets.emplace(target, std::move(*text));
    // Each base is resolved through a product copy whose layout carries just that base, so the
    // folder shown is exactly where install_path would put it. Under the override both bases
    // resolve to the same override folder.
    for (model::AppDirBase base :
         {model::AppDirBase::program_files, model::AppDirBase::local_app_data_programs}) {
        model::WindowsInstall layout;
        layout.app_dir = model::WindowsAppDir{base, {}};
        auto root = target_root(install_locations_for(locations, std::move(layout), std::nullopt),
                                InstallTarget::applications);
        if (root)
            if (auto text = text_of(*root))
                shown.app_dir_bases.emplace(base, std::move(*text));
    }
    return shown;
}

fs::path user_programs_dir(const platform::SystemFolders& folders) {
    return folders.local_app_data / "Programs";
}

helper::ApplyContext user_shell_context(const InstallLocations& product,
                                        std::optional<fs::path> launcher_exe) {
    helper::ApplyContext context;
    // The default context leaves the shell kind, the scopes and the folders unset.
    if (!product.known_folders)
        return context;  // no folders: every in-process operation fails with its own text
    const platform::SystemFolders& folders = *product.known_folders;
    context.launcher_exe = std::move(launcher_exe);
    context.shell = helper::ShellTarget::native(folders);
    // A machine-wide Applications folder is left out, so the launcher gets no install folder for
    // it.
    if (applications_per_user(product))
        if (auto root = target_root(product, InstallTarget::applications))
            context.install_folders.emplace(InstallTarget::applications, *root);
    // Only the user scope has shortcut folders, matching the user-only writable scopes below.
    context.shortcut_folders = {
        {{helper::InstallScope::user, helper::LinkLocation::start_menu}, folders.programs},
        {{helper::InstallScope::user, helper::LinkLocation::desktop}, folders.desktop},
    };
    context.writable_scopes = {helper::InstallScope::user};
    return context;
}

// Every target, shortcut folder, launcher and the file-backed shell store lie below `root`, so
// nothing outside it is written.
helper::ApplyContext override_shell_context(const fs::path& root) {
    using helper::InstallScope;
    using helper::LinkLocation;
    helper::ApplyContext context;
    context.launcher_exe = root / "Loomtide.exe";
    context.shell = helper::ShellTarget::file_backed(root / "Registry");
    for (InstallTarget target : all_targets)
        context.install_folders.emplace(target, root / target_name(target));
    const fs::path shortcuts = root / "Shortcuts";
    context.shortcut_folders = {
        {{InstallScope::machine, LinkLocation::start_menu}, shortcuts / "machine" / "StartMenu"},
        {{InstallScope::machine, LinkLocation::desktop}, shortcuts / "machine" / "Desktop"},
        {{InstallScope::user, LinkLocation::start_menu}, shortcuts / "user" / "StartMenu"},
        {{InstallScope::user, LinkLocation::desktop}, shortcuts / "user" / "Desktop"},
    };
    context.writable_scopes = {InstallScope::machine, InstallScope::user};
    return context;
}

}  // namespace lt::engine
