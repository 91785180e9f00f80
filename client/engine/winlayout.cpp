/*
 * Turns a product's Windows layout into helper operations for shortcuts and the Apps & features
 * entry, and checks a layout from the server before it is used. plan_windows_layout is the centre:
 * shortcut_ops gives the shortcuts the fresh layout turns on, every shortcut named by the stored
 * or fresh layout that isn't recreated becomes one removal, and entry_op derives the entry from
 * the install folder. check_layout_operations runs this same planner on a fully switched-on layout
 * and hands the result to the helper's validator, so build checks and real plans use one code
 * path. Shortcuts are matched by ShortcutKey, entries by scope and ASCII-case-insensitive key.
 */
#include "client/engine/winlayout.h"

#include <algorithm>

#include "client/engine/manifest.h"
#include "client/engine/targets.h"
#include "core/text.h"
#include "helper/validate.h"

namespace lt::engine {

namespace {

using model::Applied;
using model::WindowsInstall;

// Only the all-users shell context installs machine-wide; any other value maps to the user scope.
InstallScope scope_of(model::ShellContext context) {
    return context == model::ShellContext::all ? InstallScope::machine : InstallScope::user;
}

// Only HKLM is machine scope; every other hive is treated as the user's.
InstallScope scope_of(model::RegistryHive hive) {
    return hive == model::RegistryHive::hklm ? InstallScope::machine : InstallScope::user;
}

// Anything that isn't the Start menu is taken as the desktop.
LinkLocation location_of(model::ShortcutLocation location) {
    return location == model::ShortcutLocation::start_menu ? LinkLocation::start_menu
                                                           : LinkLocation::desktop;
}

// A desktop shortcut never has a folder, whatever the layout says.
std::optional<std::string> folder_of(const model::WindowsShortcut& shortcut) {
    return shortcut.location == model::ShortcutLocation::start_menu ? shortcut.folder
                                                                    : std::nullopt;
}

// Two shortcut operations name one shortcut when these are equal; an absent folder is "".
struct ShortcutKey {
    InstallScope scope;
    LinkLocation location;
    std::string folder;
    std::string name;
    // Defaulted equality compares all four members with plain string equality, so names that
    // differ only in ASCII case count as different shortcuts.
    bool operator==(const ShortcutKey&) const = default;
};

// Works for both Shortcut and RemoveShortcut ops, which share these member names; folding an
// absent folder to "" lets a created op match a removal of the same shortcut.
template <class ShortcutLike>
ShortcutKey key_of(const ShortcutLike& op) {
    return {op.scope, op.location, op.folder.value_or(""), op.name};
}

// Prefers the launch path, else the first shortcut's target whether or not that shortcut is on,
// both under the application folder: folder "Example" with launch "bin/Example.exe" gives
// "Example/bin/Example.exe". Without an application folder there is no icon.
std::optional<std::string> icon_of(const WindowsInstall& layout) {
    if (!layout.app_dir)
        return std::nullopt;
    if (layout.launch)
        return layout.app_dir->folder + "/" + *layout.launch;
    if (!layout.shortcuts.empty())
        return layout.app_dir->folder + "/" + layout.shortcuts.front().target;
    return std::nullopt;
}

// The part of instdir before its first slash picks the root and the rest is the location:
// "Applications/Example" gives the applications root and "Example". "Applications" alone,
// "Components/X" or an unknown prefix give no entry, and the planner then removes any stored one.
std::optional<helper::op::UninstallEntry> entry_op(const Applied& fresh, std::string_view product) {
    const WindowsInstall& layout = fresh.layout;
    if (!layout.uninstall_entry)
        return std::nullopt;
    auto slash = layout.instdir.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    auto target = parse_target(std::string_view(layout.instdir).substr(0, slash));
    if (!target || *target == model::InstallTarget::components)
        return std::nullopt;
    const auto& entry = *layout.uninstall_entry;
    helper::op::UninstallEntry op;
    op.scope = scope_of(entry.hive);
    op.key = entry.key;
    op.product = std::string(product);
    op.display_name = entry.display_name;
    op.publisher = entry.publisher;
    op.display_version = fresh.version;
    op.root = *target;
    op.location = layout.instdir.substr(slash + 1);
    op.icon = icon_of(layout);
    // Version and size come from the applied record, not from the layout.
    op.estimated_size_kb = fresh.size_kb;
    return op;
}

}  // namespace

// The layout comes apart from `applied`, which here only supplies the desktop choice. Start menu
// shortcuts follow their default_on flag, desktop ones that choice; every op gets the layout-wide
// scope and a target under the application folder in the applications root.
std::vector<helper::op::Shortcut> shortcut_ops(const WindowsInstall& layout,
                                               const Applied& applied) {
    std::vector<helper::op::Shortcut> ops;
    if (!layout.app_dir)
        return ops;
    for (const auto& shortcut : layout.shortcuts) {
        bool on = shortcut.location == model::ShortcutLocation::start_menu ? shortcut.default_on
                                                                           : applied.desktop;
        if (!on)
            continue;
        helper::op::Shortcut op;
        op.scope = scope_of(layout.shell_context);
        op.location = location_of(shortcut.location);
        op.folder = folder_of(shortcut);
        op.name = shortcut.name;
        op.root = helper::InstallTarget::applications;
        op.target = layout.app_dir->folder + "/" + shortcut.target;
        ops.push_back(std::move(op));
    }
    return ops;
}

// Nothing is planned only when both sides are absent or equal and no file changed; a file change
// replans everything, so shortcuts and the entry are written again even for an unchanged layout.
std::vector<Op> plan_windows_layout(const std::optional<Applied>& stored,
                                    const std::optional<Applied>& fresh, std::string_view product,
                                    bool files_changed) {
    if (!stored && !fresh && !files_changed)
        return {};
    if (stored && fresh && !files_changed && *stored == *fresh)
        return {};

    std::vector<helper::op::Shortcut> created;
    if (fresh)
        created = shortcut_ops(fresh->layout, *fresh);

    std::vector<helper::op::RemoveShortcut> removed;
    // Every shortcut of either layout is removed unless this plan recreates it or it is already
    // listed: a switched-off or renamed shortcut is deleted under its old key, and one that was
    // never on is removed too (a first install with the desktop off removes the desktop link).
    auto consider = [&](const WindowsInstall& layout) {
        for (const auto& shortcut : layout.shortcuts) {
            helper::op::RemoveShortcut op{scope_of(layout.shell_context),
                                          location_of(shortcut.location), folder_of(shortcut),
                                          shortcut.name};
            ShortcutKey key = key_of(op);
            bool kept = std::any_of(created.begin(), created.end(),
                                    [&](const auto& c) { return key_of(c) == key; });
            bool twice = std::any_of(removed.begin(), removed.end(),
                                     [&](const auto& r) { return key_of(r) == key; });
            if (!kept && !twice)
                removed.push_back(std::move(op));
        }
    };
    if (stored)
        consider(stored->layout);
    if (fresh)
        consider(fresh->layout);

    std::optional<helper::op::UninstallEntry> entry;
    if (fresh)
        entry = entry_op(*fresh, product);

    std::optional<helper::op::RemoveUninstallEntry> stale_entry;
    if (stored && stored->layout.uninstall_entry) {
        const auto& old = *stored->layout.uninstall_entry;
        // The stored entry survives only when the new entry has the same scope and, ignoring ASCII
        // case, the same key; a changed hive, a changed key or no new entry at all means it is
        // removed.
        bool rewritten =
            entry && entry->scope == scope_of(old.hive) && equals_ascii_nocase(entry->key, old.key);
        if (!rewritten)
            stale_entry = helper::op::RemoveUninstallEntry{scope_of(old.hive), old.key};
    }

    std::vector<Op> ops;
    // The extra 2 leaves room for the two optional entry operations.
    ops.reserve(removed.size() + created.size() + 2);
    // Removals come first: keys compare case-sensitively, so a shortcut renamed only in case
    // yields both a removal and a creation, and on a case-insensitive file system removing
    // afterwards would delete the new link.
    for (auto& op : removed) ops.emplace_back(std::move(op));
    if (stale_entry)
        ops.emplace_back(std::move(*stale_entry));
    for (auto& op : created) ops.emplace_back(std::move(op));
    if (entry)
        ops.emplace_back(std::move(*entry));
    return ops;
}

// Candidates keep this order, the application folder's first; a later one equal to an earlier one
// ignoring ASCII case is dropped, so the first spelling wins.
std::vector<std::string> legacy_uninstaller_paths(const WindowsInstall& layout) {
    std::vector<std::string> candidates;
    if (auto app = app_dir_path(layout))
        candidates.push_back(*app + "/Uninstall.exe");
    candidates.push_back(layout.instdir + "/Uninstall.exe");
    std::vector<std::string> paths;
    for (auto& candidate : candidates) {
        bool seen = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
            return equals_ascii_nocase(p, candidate);
        });
        if (!seen)
            paths.push_back(std::move(candidate));
    }
    return paths;
}

// A null layout preserves nothing; otherwise a path is preserved as soon as one pattern matches
// it.
bool is_preserved(const WindowsInstall* layout, std::string_view path) {
    if (!layout)
        return false;
    return std::any_of(layout->preserve.begin(), layout->preserve.end(),
                       [&](const std::string& pattern) { return glob_matches(pattern, path); });
}

Result<void> check_layout_operations(const WindowsInstall& layout, std::string_view product,
                                     std::string_view version) {
    // With the desktop forced on and nothing stored, each shortcut reaches the probe as a
    // creation, or as a removal when it is off by default, and the entry is included whenever
    // entry_op yields one.
    const Applied every{layout, std::string(version), true, 0};
    Plan probe;
    probe.ops = plan_windows_layout(std::nullopt, every, product, true);
    // The helper's message becomes the bad_build text unchanged.
    if (auto valid = helper::validate_plan(probe); !valid)
        return fail("bad_build", valid.error().message);
    return {};
}

Result<void> check_layout_paths(const WindowsInstall& layout) {
    // A bad shortcut name returns at once, before the collected paths are checked; the error text
    // comes from unsafe_path_error.
    auto unsafe = [](std::string_view text) { return fail(unsafe_path_error(text)); };
    // Views into `layout`, valid for as long as this call runs.
    std::vector<std::string_view> paths;
    if (layout.app_dir)
        paths.push_back(layout.app_dir->folder);
    paths.push_back(layout.instdir);
    if (layout.launch)
        paths.push_back(*layout.launch);
    for (const auto& shortcut : layout.shortcuts) {
        paths.push_back(shortcut.target);
        if (shortcut.folder)
            paths.push_back(*shortcut.folder);
        // A name is one component: the shortcut file itself.
        if (!is_safe_relative_path(shortcut.name) || shortcut.name.find('/') != std::string::npos)
            return unsafe(shortcut.name);
    }
    for (std::string_view path : paths) {
        if (!is_safe_relative_path(path))
            return unsafe(path);
    }
    return {};
}

}  // namespace lt::engine
