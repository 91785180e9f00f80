#pragma once

// The library's part of the diagnostics report.

#include <vector>

#include "client/diagnostics/report.h"
#include "client/engine/install_locations.h"
#include "client/library/library.h"

namespace lt::diagnostics {

/// The install folders of each target these locations hold, in the fixed target order.
std::vector<InstallFolderFacts> install_folder_facts(const engine::InstallLocations& locations);

/// The library's part: install root and folders, auto-update and one entry per product, the
/// catalogue's products first in its order, then the installed ones it lacks in slug order.
/// Takes the library's locks one at a time, never two together, each only for a copy.
void add_library_facts(Diagnostics& facts, const library::Library& library);

}  // namespace lt::diagnostics
