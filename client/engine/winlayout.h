#pragma once

// The shell side of a product's Windows layout: which shortcuts and Apps & features entries to
// write or delete when a product goes from one applied layout to the next, which files the user
// may change (placed only when missing), and which old uninstaller programs to delete once this
// launcher registers the product. Pure functions: nothing here touches the disk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/plan_ops.h"
#include "client/model/layout.h"
#include "core/result.h"

namespace lt::engine {

/// The shell operations that bring the computer from `stored` to `fresh`: removed shortcuts,
/// the removed entry, created shortcuts, the new entry. Empty when there is nothing to do.
/// Uninstall passes no `fresh`, an empty `product` and no file change.
std::vector<Op> plan_windows_layout(const std::optional<model::Applied>& stored,
                                    const std::optional<model::Applied>& fresh,
                                    std::string_view product, bool files_changed);

/// The shortcuts `applied` turns on, in the layout's order; none without an application folder.
std::vector<helper::op::Shortcut> shortcut_ops(const model::WindowsInstall& layout,
                                               const model::Applied& applied);

/// Where an earlier installer may have left its uninstaller: the application folder's, then
/// the install folder's "Uninstall.exe", without ASCII-case duplicates.
std::vector<std::string> legacy_uninstaller_paths(const model::WindowsInstall& layout);

/// Whether the build path is one the user may change (a preserve pattern matches).
bool is_preserved(const model::WindowsInstall* layout, std::string_view path);

/// Every path-like text of a layout from the server (application folder, install folder,
/// launch path, shortcut names, folders and targets) is a safe relative path; else
/// {bad_build, "unsafe path in build: {}"}.
[[nodiscard]] Result<void> check_layout_paths(const model::WindowsInstall& layout);

/// Every shortcut and Apps & features operation the layout can ask of the helper (the desktop
/// shortcut included) passes the helper's own validation; else {bad_build, its text}. Run
/// before anything is fetched: the helper would refuse them only once the build is staged.
[[nodiscard]] Result<void> check_layout_operations(const model::WindowsInstall& layout,
                                                   std::string_view product,
                                                   std::string_view version);

}  // namespace lt::engine
