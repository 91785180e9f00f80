#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.h"
#include "helper/os_error.h"
#include "helper/safe_fs.h"
#include "helper/shell.h"
#include "helper/shell_internal.h"
#include "helper/validate.h"

namespace lt::helper {
namespace {

namespace fs = std::filesystem;
using namespace shell_internal;

// The key every entry lives below, as folders of the file-backed registry.
const std::vector<std::string> uninstall_key = {"Software", "Microsoft", "Windows",
                                                "CurrentVersion", "Uninstall"};

// A string value of a desktop entry: backslash and line breaks escaped.
std::string desktop_string(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The program of an Exec key: always quoted, with the characters that quoting reserves escaped
// and field codes disarmed, then escaped once more as a string value.
std::string desktop_exec(std::string_view program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return desktop_string(quoted);
}

struct RegistryPlace {
    fs::path base;
    std::vector<std::string> components;  // below base, down to the uninstall key
};

RegistryPlace registry_place(const ApplyContext& context, InstallScope scope) {
    bool machine = scope == InstallScope::machine;
    RegistryPlace place{
        machine ? context.shell.machine_registry_base : context.shell.user_registry_base,
        {"loomtide", "registry", machine ? "HKLM" : "HKCU"}};
    place.components.insert(place.components.end(), uninstall_key.begin(), uninstall_key.end());
    return place;
}

Result<void> write_uninstall_entry(const ApplyContext& context, bool check_owners,
                                   InstallScope scope, const std::string& key,
                                   const std::vector<RegistryValue>& values) {
    RegistryPlace place = registry_place(context, scope);
    LT_ASSIGN_OR_RETURN(auto held, create_dirs_checked(place.base, place.components,
                                                       IfMissing::create, check_owners));
    // The whole entry is one file, replaced in one rename: an entry is always written from
    // scratch, and a link at its place is replaced rather than written through.
    if (auto written = replace_file_at(held->fd(), key + ".json", entry_record_json(values), 0644);
        !written)
        return failure("can't create the Apps & features entry: " + written.error().message);
    return {};
}

Result<void> remove_uninstall_entry(const ApplyContext& context, bool check_owners,
                                    InstallScope scope, const std::string& key,
                                    FolderFlushes& flushes) {
    RegistryPlace place = registry_place(context, scope);
    auto held =
        create_dirs_checked(place.base, place.components, IfMissing::give_none, check_owners);
    if (!held)
        return failure("can't open the Apps & features entries: " + held.error().message);
    if (!*held)
        return {};
    const int dir_fd = (*held)->fd();
    sweep_stale_temps(dir_fd);
    if (::unlinkat(dir_fd, (key + ".json").c_str(), 0) == 0)
        flushes.add(dir_fd, (*held)->path);
    else if (errno != ENOENT)
        return failure(with_system("can't remove the Apps & features entry", errno));
    return {};
}

Result<void> shortcut(const op::Shortcut& op, const ApplyContext& context, bool check_owners,
                      std::vector<std::string>& notes) {
    auto folder = context.shortcut_folders.find({op.scope, op.location});
    if (folder == context.shortcut_folders.end())
        return no_shortcut_folder(op.scope, op.location);
    LT_ASSIGN_OR_RETURN(auto components, folder_components(op.folder));
    std::string file_name = op.name + ".desktop";
    LT_ASSIGN_OR_RETURN(fs::path target, resolve_entry_root(context, op.root, op.target));
    if (!is_installed_target(target)) {
        notes.push_back(skipped_note(op.name, target));
        return {};
    }
    LT_ASSIGN_OR_RETURN(auto held, create_dirs_checked(folder->second, components,
                                                       IfMissing::create, check_owners));
    fs::path link = held->path / file_name;
    struct stat st {};
    if (::fstatat(held->fd(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
        return failure(shown(link) + " isn't a plain file");
    // Desktop launchers must be executable to be trusted; menu entries need not be.
    mode_t mode = op.location == LinkLocation::desktop ? 0755 : 0644;
    std::string text = desktop_entry_text(target, target.parent_path(), op.name);
    if (auto written = replace_file_at(held->fd(), file_name, text, mode); !written)
        return failure("can't create the shortcut " + shown(link) + ": " + written.error().message);
    return {};
}

Result<void> remove_shortcut(const op::RemoveShortcut& op, const ApplyContext& context,
                             bool check_owners, FolderFlushes& flushes) {
    auto folder = context.shortcut_folders.find({op.scope, op.location});
    if (folder == context.shortcut_folders.end())
        return no_shortcut_folder(op.scope, op.location);
    LT_ASSIGN_OR_RETURN(auto components, folder_components(op.folder));
    std::string file_name = op.name + ".desktop";
    {
        auto held =
            create_dirs_checked(folder->second, components, IfMissing::give_none, check_owners);
        if (!held || !*held)
            return {};  // an unsafe or missing chain: nothing of ours can be there
        struct stat st {};
        int dir_fd = (*held)->fd();
        sweep_stale_temps(dir_fd);
        if (::fstatat(dir_fd, file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
            if (::unlinkat(dir_fd, file_name.c_str(), 0) != 0)
                return failure("can't remove " + shown((*held)->path / file_name) + ": " +
                               os_error_text(errno));
            flushes.add(dir_fd, (*held)->path);
        }
    }
    for (std::size_t k = components.size(); k >= 1; --k) {
        std::span<const std::string> above(components.data(), k - 1);
        auto held = create_dirs_checked(folder->second, above, IfMissing::give_none, check_owners);
        if (!held || !*held)
            break;
        if (::unlinkat((*held)->fd(), components[k - 1].c_str(), AT_REMOVEDIR) != 0)
            break;
        flushes.add((*held)->fd(), (*held)->path);
    }
    return {};
}

Result<void> uninstall_entry(const op::UninstallEntry& op, const ApplyContext& context,
                             bool check_owners) {
    if (!context.writable_scopes.contains(op.scope))
        return scope_not_writable(op.scope);
    LT_ASSIGN_OR_RETURN(auto values, uninstall_values(Op(op), context));
    struct stat st {};
    if (::stat(context.launcher_exe->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return failure("can't find Loomtide.exe next to the installer helper");
    return write_uninstall_entry(context, check_owners, op.scope, op.key, values);
}

}  // namespace

fs::path uninstall_entry_file(const fs::path& hive_folder, std::string_view key) {
    fs::path out = hive_folder;
    for (const auto& component : uninstall_key) out /= component;
    return out / (std::string(key) + ".json");
}

Result<fs::path> resolve_entry_root(const ApplyContext& context, InstallTarget target,
                                    std::string_view relative) {
    auto folder = context.install_folders.find(target);
    if (folder == context.install_folders.end())
        return failure(std::string(target_name(target)) + " isn't an allowed install folder here");
    LT_ASSIGN_OR_RETURN(auto components, parse_relative_path(relative));
    fs::path out = folder->second;
    for (const auto& component : components) out /= component;
    return out;
}

Result<std::vector<RegistryValue>> uninstall_values(const Op& op, const ApplyContext& context) {
    const auto* entry = std::get_if<op::UninstallEntry>(&op);
    if (entry == nullptr)
        return failure("not an uninstall entry");
    if (!context.launcher_exe)
        return failure("can't find Loomtide to name as the uninstaller");
    LT_ASSIGN_OR_RETURN(fs::path location,
                        resolve_entry_root(context, entry->root, entry->location));
    fs::path icon = *context.launcher_exe;
    if (entry->icon) {
        LT_ASSIGN_OR_RETURN(icon,
                            resolve_entry_root(context, InstallTarget::applications, *entry->icon));
    }
    std::string launcher = shown(*context.launcher_exe);
    return std::vector<RegistryValue>{
        {"DisplayName", entry->display_name},
        {"DisplayVersion", entry->display_version},
        {"Publisher", entry->publisher},
        {"InstallLocation", shown(location)},
        {"DisplayIcon", shown(icon)},
        {"UninstallString", "\"" + launcher + "\" loomtide://product/" + entry->product},
        {"EstimatedSize", entry->estimated_size_kb},
        {"NoModify", std::uint32_t{1}},
        {"NoRepair", std::uint32_t{1}},
        {"LoomtideProduct", entry->product},
    };
}

std::string desktop_entry_text(const fs::path& target, const fs::path& working_dir,
                               std::string_view description) {
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    text += "Name=" + desktop_string(description) + "\n";
    text += "Comment=" + desktop_string(description) + "\n";
    text += "Exec=" + desktop_exec(shown(target)) + "\n";
    if (!working_dir.empty())
        text += "Path=" + desktop_string(shown(working_dir)) + "\n";
    text += "Icon=" + desktop_string(shown(target)) + "\n";
    text += "Terminal=false\n";
    return text;
}

Result<void> apply_shell_op(const Op& op, const ApplyContext& context, bool check_owners,
                            std::vector<std::string>& notes, FolderFlushes& flushes) {
    if (const auto* make = std::get_if<op::Shortcut>(&op))
        return shortcut(*make, context, check_owners, notes);
    if (const auto* drop = std::get_if<op::RemoveShortcut>(&op))
        return remove_shortcut(*drop, context, check_owners, flushes);
    if (const auto* entry = std::get_if<op::UninstallEntry>(&op))
        return uninstall_entry(*entry, context, check_owners);
    if (const auto* gone = std::get_if<op::RemoveUninstallEntry>(&op)) {
        if (!context.writable_scopes.contains(gone->scope))
            return scope_not_writable(gone->scope);
        return remove_uninstall_entry(context, check_owners, gone->scope, gone->key, flushes);
    }
    return failure("not a shortcut or Apps & features entry");
}

}  // namespace lt::helper
