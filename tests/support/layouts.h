#pragma once

// Install layouts shared by the tests of the install engine and of the commands on top of it.

#include <string>

#include "client/model/layout.h"

namespace lt::test_support {

/// "Demo" installed for all users under Program Files, with a Start-menu shortcut in the maker's
/// folder and an Apps & features entry in the machine's hive.
inline model::WindowsInstall demo_machine_layout() {
    model::WindowsInstall layout;
    layout.app_dir = model::WindowsAppDir{model::AppDirBase::program_files, "Demo"};
    layout.instdir = "Applications/Demo";
    layout.shell_context = model::ShellContext::all;
    layout.shortcuts = {
        {"Demo", "Demo.exe", model::ShortcutLocation::start_menu, std::string("Fernhollow"), true}};
    layout.uninstall_entry = model::WindowsUninstallEntry{
        model::RegistryHive::hklm, "FernhollowDemo", "Demo", "Fernhollow Sound Guild"};
    return layout;
}

}  // namespace lt::test_support
