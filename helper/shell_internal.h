#pragma once

// Pieces shared by the native and the file-based shell backends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "helper/plan.h"

namespace lt::helper::shell_internal {

tl::unexpected<Error> no_shortcut_folder(InstallScope scope, LinkLocation location);
tl::unexpected<Error> scope_not_writable(InstallScope scope);
Result<std::vector<std::string>> folder_components(const std::optional<std::string>& folder);
/// Something a shortcut may point at: it exists and is neither a folder nor a link.
bool is_installed_target(const std::filesystem::path& target);
std::string skipped_note(std::string_view name, const std::filesystem::path& target);

}  // namespace lt::helper::shell_internal
