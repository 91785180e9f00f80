#pragma once

// Removing an installed product from the disk, and reading back the Apps & features entry it
// left. Everything here blocks on the disk; callers run it on a pool thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/engine/file_ops_plan.h"
#include "client/engine/install_locations.h"
#include "client/engine/pending.h"
#include "client/engine/shared_files.h"
#include "client/model/enums.h"
#include "client/model/layout.h"
#include "core/result.h"

namespace lt::engine {

class Applier;

/// Removes the product's files (preserved ones stay; also those of an install or uninstall that
/// stopped half way), shortcuts and entry, then its installed.json entry and its folder; the
/// notes of the applied plan. A file another product lists (`claimed`) stays. The intent is
/// recorded before anything is removed, and nothing is removed when it can't be: the folder
/// and the entry stay when the plan fails, and a plan of which nothing ran (a declined
/// elevation) takes its intent back. Without a readable manifest.json (and no intent that names
/// the files instead) nothing is removed and nothing forgotten: {records_missing,
/// records_unreadable or records_newer, a sentence that says what to do}.
[[nodiscard]] Result<std::vector<std::string>> uninstall_product_files(
    const InstallLocations& locations, const Applier& applier,
    const std::filesystem::path& product_dir, std::string_view product_name,
    const ProductRecord& record = {}, const ClaimedFiles& claimed = {});

}  // namespace lt::engine
