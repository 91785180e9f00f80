#pragma once

// The plan of file operations that takes the installed files from one set to another: what is
// placed, what is removed, the folders pruned after, and the order that lets a layout change
// apply in one helper run.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/plan_ops.h"
#include "client/model/manifest.h"
#include "core/result.h"

namespace lt::engine {

/// Places for `writes`, removes for `removes` and the prunes of their folders (deepest first),
/// then `migrations` migrate operations. Removes in the way of a placement (the same path in
/// another case, a file where a folder will be, a folder where a file will be) go first with
/// their prunes, so a layout change applies in one plan (and one helper run).
/// `room_after`: operations the caller appends, so that a plan of a large build is never
/// moved to a larger buffer. `writes` is taken: each placement's path is made of its text, so
/// that a large build's paths are not held twice.
[[nodiscard]] Result<Plan> plan_file_ops(const model::Manifest& manifest,
                                         const std::filesystem::path& staging,
                                         std::vector<std::string> writes,
                                         std::span<const std::string> removes,
                                         std::size_t migrations, std::size_t room_after = 0);

/// The number of operations plan_file_ops makes of `writes`, `removes` and `migrations`, its
/// prunes included, without making them: what planning checks against the helper's bound.
/// {cancelled, paused} once `stop` is set.
[[nodiscard]] Result<std::size_t> plan_file_op_count(std::span<const std::string> writes,
                                                     std::span<const std::string> removes,
                                                     std::size_t migrations = 0,
                                                     std::stop_token stop = {});

/// The most bytes the helper's plan file takes for the operations plan_file_ops makes of
/// `writes` and `removes` (each removal counted with two prunes of its folder, each placement
/// as a seed), without building them, and for `extra` operations as they are. `entry_of`: a
/// write's manifest entry. {cancelled, paused} once `stop` is set.
[[nodiscard]] Result<std::uint64_t> plan_file_size_at_most(
    const std::filesystem::path& staging, std::span<const std::string> writes,
    const std::function<const model::FileEntry&(std::string_view)>& entry_of,
    std::span<const std::string> removes, std::span<const Op> extra = {},
    std::stop_token stop = {});

/// The most bytes the plan file's list of kept files takes for `kept` (build paths), its key
/// and brackets included.
[[nodiscard]] std::uint64_t kept_size_at_most(std::span<const std::string> kept);

}  // namespace lt::engine
