/*
 * Tests the Windows layout planner and the two build checks against one sample layout:
 * machine-wide, a Start menu shortcut that is on, a desktop shortcut that is off, and an HKLM
 * entry. Table cases pin the kinds and order of planned operations, every field of a first
 * install, when the stored entry is removed, where the icon comes from, legacy uninstaller
 * candidates, preserve patterns and the errors of both checks. Helpers keep expectations short:
 * kinds() reduces a plan to operation names and applied() fixes the version and size.
 */
#include "client/engine/winlayout.h"

#include <gtest/gtest.h>

namespace lt::engine {
namespace {

using model::Applied;
using model::WindowsInstall;
using model::WindowsShortcut;

// The folder "Fernhollow" lets tests see a Start menu folder carried into the op.
WindowsShortcut start_menu(std::string name, bool on, std::string target = "App.exe") {
    return {std::move(name), std::move(target), model::ShortcutLocation::start_menu,
            std::string("Fernhollow"), on};
}
// Gives the desktop shortcut a folder on purpose, so tests can see the planner drop it.
WindowsShortcut desktop(std::string name, bool on) {
    return {std::move(name), "App.exe", model::ShortcutLocation::desktop, std::string("ignored"),
            on};
}

// instdir "Applications/Example" yields the applications root with location "Example"; the
// all-users shell context and the HKLM entry make every op machine-scoped.
WindowsInstall app_layout() {
    WindowsInstall layout;
    layout.app_dir = model::WindowsAppDir{model::AppDirBase::program_files, "Example"};
    layout.instdir = "Applications/Example";
    layout.shell_context = model::ShellContext::all;
    layout.shortcuts = {start_menu("App", true), desktop("App", false)};
    layout.uninstall_entry =
        model::WindowsUninstallEntry{model::RegistryHive::hklm, "ExampleApp", "Example", "Guild"};
    return layout;
}

// Version "1.0.0" and size 2048 appear unchanged in the planned entry.
Applied applied(WindowsInstall layout, bool desktop_on = false) {
    return Applied{std::move(layout), "1.0.0", desktop_on, 2048};
}

// The kinds of a plan, in order, for compact expectations.
std::vector<std::string> kinds(const std::vector<Op>& ops) {
    // Indexed by op.index(), so this list must follow the alternatives of Op in their declared
    // order; reordering the variant would mislabel every expectation.
    static const char* names[] = {
        "place",    "remove",          "remove_empty_dirs", "migrate",
        "shortcut", "remove_shortcut", "uninstall_entry",   "remove_uninstall_entry"};
    std::vector<std::string> out;
    for (const auto& op : ops) out.push_back(names[op.index()]);
    return out;
}

TEST(WindowsLayout, OperationOrderAndWhenNothingIsDone) {
    // `off` and `moved` differ from `old` only in the Start menu shortcut.
    Applied old = applied(app_layout());
    Applied off = old;
    off.layout.shortcuts[0].default_on = false;
    Applied moved = old;
    moved.layout.shortcuts[0].name = "App 2";

    struct Case {
        const char* name;
        std::optional<Applied> stored, fresh;
        bool files_changed;
        std::vector<std::string> kinds;
    };
    // Traced: a first install removes the switched-off desktop link, creates the Start menu one
    // and writes the entry; switching the Start menu shortcut off removes it and the desktop link,
    // the fresh layout's copies being duplicates; a rename removes both old names and creates "App
    // 2"; uninstall removes both links and the entry, since no new entry rewrites it.
    const Case cases[] = {
        {"nothing at all", std::nullopt, std::nullopt, false, {}},
        {"equal, no file changed", old, old, false, {}},
        {"equal, files changed: everything again",
         old,
         old,
         true,
         {"remove_shortcut", "shortcut", "uninstall_entry"}},
        {"first install: switched-off desktop removed, start menu made, entry",
         std::nullopt,
         old,
         false,
         {"remove_shortcut", "shortcut", "uninstall_entry"}},
        {"a shortcut switched off",
         old,
         off,
         false,
         {"remove_shortcut", "remove_shortcut", "uninstall_entry"}},
        {"a renamed shortcut is removed under its old name",
         old,
         moved,
         false,
         {"remove_shortcut", "remove_shortcut", "shortcut", "uninstall_entry"}},
        {"uninstall",
         old,
         std::nullopt,
         false,
         {"remove_shortcut", "remove_shortcut", "remove_uninstall_entry"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kinds(plan_windows_layout(c.stored, c.fresh, "example", c.files_changed)),
                  c.kinds);
    }
}

TEST(WindowsLayout, FirstInstallFillsEveryField) {
    auto ops = plan_windows_layout(std::nullopt, applied(app_layout()), "example", true);
    ASSERT_EQ(ops.size(), 3u);
    // The desktop op has no folder although the layout names "ignored".
    EXPECT_EQ(std::get<helper::op::RemoveShortcut>(ops[0]),
              (helper::op::RemoveShortcut{InstallScope::machine, LinkLocation::desktop,
                                          std::nullopt, "App"}));
    EXPECT_EQ(std::get<helper::op::Shortcut>(ops[1]),
              (helper::op::Shortcut{InstallScope::machine, LinkLocation::start_menu,
                                    std::string("Fernhollow"), "App",
                                    helper::InstallTarget::applications, "Example/App.exe"}));
    // No launch is set, so the icon falls back to the first shortcut's target under the
    // application folder; location "Example" is instdir after its first slash.
    helper::op::UninstallEntry entry{InstallScope::machine,
                                     "ExampleApp",
                                     "example",
                                     "Example",
                                     "Guild",
                                     "1.0.0",
                                     helper::InstallTarget::applications,
                                     "Example",
                                     std::string("Example/App.exe"),
                                     2048};
    EXPECT_EQ(std::get<helper::op::UninstallEntry>(ops[2]), entry);
}

TEST(WindowsLayout, StoredEntryKeyComparesAsciiCaseOnlyWithinItsHive) {
    Applied old = applied(app_layout());
    struct Case {
        const char* key;
        model::RegistryHive hive;
        bool removed;
    };
    // Same hive with the key differing only in case rewrites the entry in place; a changed hive or
    // a changed key leaves the old entry to be removed.
    const Case cases[] = {
        {"exampleapp", model::RegistryHive::hklm, false},
        {"ExampleApp", model::RegistryHive::hkcu, true},
        {"OtherApp", model::RegistryHive::hklm, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Applied fresh = old;
        fresh.layout.uninstall_entry->key = c.key;
        fresh.layout.uninstall_entry->hive = c.hive;
        auto ops = plan_windows_layout(old, fresh, "example", true);
        bool removed = std::any_of(ops.begin(), ops.end(), [](const Op& op) {
            return std::holds_alternative<helper::op::RemoveUninstallEntry>(op);
        });
        EXPECT_EQ(removed, c.removed);
    }
}

TEST(WindowsLayout, EntryNeedsAnInstallFolderInsideATarget) {
    // A missing slash, the components target and an unknown prefix each suppress the entry while
    // the shortcuts are still planned.
    for (const char* instdir : {"Applications", "Components/X", "Nowhere/X"}) {
        SCOPED_TRACE(instdir);
        Applied fresh = applied(app_layout());
        fresh.layout.instdir = instdir;
        EXPECT_EQ(kinds(plan_windows_layout(std::nullopt, fresh, "example", true)),
                  (std::vector<std::string>{"remove_shortcut", "shortcut"}));
    }
}

TEST(WindowsLayout, IconComesFromLaunchThenFirstShortcut) {
    struct Case {
        std::optional<std::string> launch;
        bool shortcuts, app_dir;
        std::optional<std::string> icon;
    };
    // Launch wins over the first shortcut; without shortcuts, or without an application folder
    // even when launch is set, there is no icon.
    const Case cases[] = {
        {std::nullopt, true, true, "Example/App.exe"},
        {"bin/Example.exe", true, true, "Example/bin/Example.exe"},
        {std::nullopt, false, true, std::nullopt},
        {"bin/Example.exe", true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        WindowsInstall layout = app_layout();
        layout.launch = c.launch;
        if (!c.shortcuts)
            layout.shortcuts.clear();
        if (!c.app_dir)
            layout.app_dir.reset();
        auto ops = plan_windows_layout(std::nullopt, applied(layout), "example", true);
        // The entry is the last op in every case, so ops.back() holds it; the assertion guards
        // that access.
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(std::get<helper::op::UninstallEntry>(ops.back()).icon, c.icon);
    }
}

TEST(WindowsLayout, DesktopChoiceAndNoAppFolder) {
    // With the desktop chosen both shortcuts are created and nothing is removed; the second op is
    // the desktop link, which has no folder.
    auto ops = plan_windows_layout(std::nullopt, applied(app_layout(), true), "example", true);
    EXPECT_EQ(kinds(ops), (std::vector<std::string>{"shortcut", "shortcut", "uninstall_entry"}));
    EXPECT_EQ(std::get<helper::op::Shortcut>(ops[1]).folder, std::nullopt);

    WindowsInstall bare = app_layout();
    bare.app_dir.reset();
    // Without an application folder nothing is created, even with the desktop chosen.
    EXPECT_TRUE(shortcut_ops(bare, applied(bare, true)).empty());
}

TEST(WindowsLayout, LegacyUninstallerCandidates) {
    WindowsInstall layout = app_layout();
    // Differs from the application folder's path only in case, so the two candidates collapse into
    // the first spelling.
    layout.instdir = "Applications/EXAMPLE";
    EXPECT_EQ(legacy_uninstaller_paths(layout),
              (std::vector<std::string>{"Applications/Example/Uninstall.exe"}));
    layout.instdir = "Applications/Other";
    EXPECT_EQ(legacy_uninstaller_paths(layout),
              (std::vector<std::string>{"Applications/Example/Uninstall.exe",
                                        "Applications/Other/Uninstall.exe"}));
    layout.app_dir.reset();
    EXPECT_EQ(legacy_uninstaller_paths(layout),
              (std::vector<std::string>{"Applications/Other/Uninstall.exe"}));
}

TEST(WindowsLayout, PreserveRule) {
    WindowsInstall layout = app_layout();
    layout.preserve = {"Applications/*/settings.ini"};
    // The pattern matches although the file name's case differs.
    EXPECT_TRUE(is_preserved(&layout, "Applications/Example/Settings.INI"));
    EXPECT_FALSE(is_preserved(&layout, "Applications/Example/App.exe"));
    EXPECT_FALSE(is_preserved(nullptr, "Applications/Example/Settings.INI"));
}

TEST(WindowsLayout, ServerTextsMustBeSafeRelativePaths) {
    struct Case {
        const char* what;
        void (*edit)(WindowsInstall&);
    };
    // Each case breaks exactly one text; each must fail with bad_build and the unsafe-path prefix.
    const Case cases[] = {
        {"app folder", [](WindowsInstall& l) { l.app_dir->folder = "../Escape"; }},
        {"instdir", [](WindowsInstall& l) { l.instdir = "/etc"; }},
        {"launch", [](WindowsInstall& l) { l.launch = "bin/../../x"; }},
        {"shortcut target", [](WindowsInstall& l) { l.shortcuts[0].target = "C:\\x.exe"; }},
        {"shortcut folder", [](WindowsInstall& l) { l.shortcuts[0].folder = ".."; }},
        {"shortcut name", [](WindowsInstall& l) { l.shortcuts[0].name = "a/b"; }},
    };
    EXPECT_TRUE(check_layout_paths(app_layout()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowsInstall layout = app_layout();
        c.edit(layout);
        auto checked = check_layout_paths(layout);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code, "bad_build");
        EXPECT_TRUE(checked.error().message.starts_with("unsafe path in build: "));
    }
}

// What the helper would refuse of a layout's shortcuts and entry is refused before anything is
// fetched, with the helper's own words; the desktop shortcut counts even while it is off.
TEST(WindowsLayout, OperationsTheHelperWouldRefuseAreRefusedFirst) {
    struct Case {
        const char* what;
        void (*edit)(WindowsInstall&);
        std::string error;
    };
    // The expected texts are the helper validator's own, passed through unchanged; the desktop
    // case edits the switched-off shortcut, which still reaches the probe plan as a removal.
    const Case cases[] = {
        {"a device name", [](WindowsInstall& l) { l.shortcuts[0].name = "CON"; },
         "bad shortcut name CON"},
        {"the desktop shortcut's name", [](WindowsInstall& l) { l.shortcuts[1].name = "a?b"; },
         "bad shortcut name a?b"},
        {"a folder ending in a dot", [](WindowsInstall& l) { l.shortcuts[0].folder = "Guild."; },
         "Guild. isn't a plain Windows path"},
        {"an entry key", [](WindowsInstall& l) { l.uninstall_entry->key = "Example App!"; },
         "bad uninstall key Example App!"},
        {"an empty display name", [](WindowsInstall& l) { l.uninstall_entry->display_name = " "; },
         "bad Apps & features text for ExampleApp"},
    };
    EXPECT_TRUE(check_layout_operations(app_layout(), "example", "1.0.0"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WindowsInstall layout = app_layout();
        c.edit(layout);
        EXPECT_EQ(check_layout_operations(layout, "example", "1.0.0"),
                  fail(Error{"bad_build", c.error}));
    }
    // The product goes into the entry op, so the helper's rule for product ids is enforced by this
    // check too.
    EXPECT_EQ(check_layout_operations(app_layout(), "Example-1", "1.0.0"),
              fail(Error{"bad_build", "bad product id Example-1"}));
}

}  // namespace
}  // namespace lt::engine
