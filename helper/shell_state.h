#pragma once

// Whether a shortcut or Apps & features operation is in effect on disk, read without changing
// anything: how a plan that stopped before or among its shell operations is told from one
// that finished them.

#include <filesystem>
#include <optional>

#include "helper/context.h"
#include "helper/plan.h"

namespace lt::helper {

/// True when the operation's work is on disk: its shortcut is there (or its program isn't
/// installed, and the operation would skip it), its entry holds the operation's values (those
/// that name no path), a removed shortcut or entry is gone (or what is at its place is a folder
/// or a link, which the removal leaves). Whatever can't be read counts as not in effect.
bool shell_op_in_effect(const Op& op, const ApplyContext& context);

/// The file a shortcut or Apps & features operation writes or removes, as the context's
/// backend names it; none for other operations, or where the context has no such place.
std::optional<std::filesystem::path> shell_op_file(const Op& op, const ApplyContext& context);

}  // namespace lt::helper
