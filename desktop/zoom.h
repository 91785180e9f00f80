#pragma once

// The zoom of the windows' pages: the steps of the zoom keys and the levels kept across starts.
// Free of GTK.

#include <filesystem>
#include <map>
#include <string>

#include "core/result.h"

namespace lt::desktop {

/// What a zoom key asks for: Ctrl+plus (or Ctrl+=), Ctrl+minus, Ctrl+0.
enum class ZoomKey { in, out, reset };

/// The level a window's page takes after `key`, from `current`: the next of the fixed steps
/// (50% to 300%, the page as drawn at 100%) above or below it, or 100% for reset. At either end
/// the level stays.
double next_zoom(double current, ZoomKey key);

/// Each window's zoom by label: what the windows were last zoomed to, kept in one small file
/// of the application's state folder. Windows at 100% have no entry.
using Zooms = std::map<std::string, double, std::less<>>;

/// The file's levels. A missing or unreadable file, and an entry that is not a level of the
/// steps' range, count as 100%: a window never opens at a size its keys can't reach.
Zooms read_zooms(const std::filesystem::path& file);

/// Replaces the file with `zooms` (entries at 100% left out), creating its folder.
[[nodiscard]] Result<void> write_zooms(const std::filesystem::path& file, const Zooms& zooms);

}  // namespace lt::desktop
