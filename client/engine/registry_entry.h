#pragma once

// Reading the Apps & features entries of installed products: the file-backed registry keys the
// helper (or the install-root override) writes.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/engine/install_locations.h"
#include "client/model/enums.h"
#include "client/model/layout.h"

namespace lt::engine {

/// The given values of an Apps & features entry (text values only), in order, or none when
/// the key is not a plain key or cannot be opened.
using RegistryValues = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::optional<RegistryValues> read_uninstall_values(const InstallLocations& locations,
                                                    model::RegistryHive hive, std::string_view key,
                                                    std::span<const std::string> names);

/// The DisplayVersion of the layout's entry, trimmed, or none.
std::optional<std::string> installed_display_version(const InstallLocations& locations,
                                                     const model::WindowsInstall& layout);

}  // namespace lt::engine
