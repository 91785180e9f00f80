#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "helper/context.h"
#include "helper/plan.h"
#include "helper/safe_fs.h"

namespace lt::helper {

// Shortcuts and Apps & features entries. The native backend writes .desktop launchers and
// entries of the file-backed registry; the file-based backend (the install-root override) writes
// plain JSON records below one folder. Both take their values from the same functions.

/// One Apps & features value: a REG_SZ text or a REG_DWORD number.
struct RegistryValue {
    std::string name;
    std::variant<std::string, std::uint32_t> data;
    bool operator==(const RegistryValue&) const = default;
};

/// Where the native backend keeps the Apps & features entry `key` of a file-backed registry
/// hive (platform::machine_registry_folder or user_registry_folder): one JSON object of the
/// entry's values, REG_SZ values as strings and REG_DWORD values as integers.
std::filesystem::path uninstall_entry_file(const std::filesystem::path& hive_folder,
                                           std::string_view key);

/// The install folder of `target` joined with the components of `relative`; nothing on disk is
/// looked at.
[[nodiscard]] Result<std::filesystem::path> resolve_entry_root(const ApplyContext& context,
                                                               InstallTarget target,
                                                               std::string_view relative);

/// The ten values of an uninstall_entry operation, in their fixed order.
[[nodiscard]] Result<std::vector<RegistryValue>> uninstall_values(const Op& op,
                                                                  const ApplyContext& context);

/// Native backend: a shell operation in the context, appending notes. The folders that removals
/// change go to `flushes`.
[[nodiscard]] Result<void> apply_shell_op(const Op& op, const ApplyContext& context,
                                          bool check_owners, std::vector<std::string>& notes,
                                          FolderFlushes& flushes);

/// The text of a .desktop launcher for `target`.
std::string desktop_entry_text(const std::filesystem::path& target,
                               const std::filesystem::path& working_dir,
                               std::string_view description);

/// File-based backend: a shell operation recorded as files below `root`.
[[nodiscard]] Result<void> apply_shell_op_to_root(const Op& op, const ApplyContext& context,
                                                  const std::filesystem::path& root,
                                                  std::vector<std::string>& notes,
                                                  FolderFlushes& flushes);

/// Walks (and with `create`, makes) `components` below `folder` without following links; none
/// when a level is missing and `create` is off.
[[nodiscard]] Result<std::optional<std::filesystem::path>> ensure_record_folders(
    const std::filesystem::path& folder, const std::vector<std::string>& components, bool create);

/// Pretty JSON of an Apps & features entry (keys sorted, two-space indent).
std::string entry_record_json(const std::vector<RegistryValue>& values);
/// Pretty JSON of a shortcut record: description, target, working_dir.
std::string shortcut_record_json(std::string_view description, std::string_view target,
                                 std::string_view working_dir);

}  // namespace lt::helper
