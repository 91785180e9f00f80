#pragma once

// The helper runs as root for any account that is allowed to elevate, and every account's next
// elevation runs whatever program of root's is beside its launcher. A plan that replaced the
// helper or the launcher, or put another program beside them, would therefore run its own code
// as root, or as every user who starts Loomtide. So the helper changes nothing inside the
// folders of Loomtide's own programs, whatever the plan names.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "helper/context.h"
#include "helper/plan.h"

namespace lt::helper {

/// The file name a launcher looks for beside itself to elevate.
inline constexpr std::string_view helper_program_name = "loomtide-helper";

/// The folders of the program at `self` (a path without links, as the kernel names a running
/// program) and of the launcher beside it, each where it really is, links resolved.
std::vector<LoomtideFolder> loomtide_folders_of(const std::filesystem::path& self);

/// The folders of the running program and the launcher beside it. Known from the kernel's
/// record of the running program alone: nothing the caller passes (arguments, environment, its
/// own program) can add to or take from them. Empty when the running program can't be found.
std::vector<LoomtideFolder> find_loomtide_folders();

/// Fails when an operation of `plan` would change anything inside a folder of the context's
/// `loomtide_folders`, or inside any folder that holds a loomtide-helper (a launcher there
/// starts it), however the folder is reached. Looks at the disk without changing anything,
/// and never through a link or a folder that isn't root's. Succeeds at once for a context
/// without `loomtide_folders`.
[[nodiscard]] Result<void> refuse_loomtide_folders(const Plan& plan, const ApplyContext& context);

}  // namespace lt::helper
