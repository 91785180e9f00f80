#pragma once

// The vocabulary of build paths: install targets, the targets a file list touches, preserve
// patterns, processor checks and the safety test for relative paths and slugs. Pure functions,
// callable from any thread.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/model/enums.h"
#include "client/model/layout.h"
#include "client/model/manifest.h"
#include "helper/plan.h"

namespace lt::engine {

using model::Arch;
using model::InstallTarget;
using model::Platform;

/// The launcher's own processor architecture.
inline constexpr Arch host_arch = Arch::x86_64;

/// The six targets in their fixed listing order.
inline constexpr InstallTarget all_targets[] = {
    InstallTarget::applications, InstallTarget::vst3,    InstallTarget::components,
    InstallTarget::clap,         InstallTarget::support, InstallTarget::obs,
};

/// The target's name: its JSON text and the first component of its build paths.
using helper::target_name;

/// The targets' names joined with ", ", in the list's order.
std::string target_names(std::span<const InstallTarget> targets);
/// The same for a set, in the fixed order.
std::string join_target_names(const std::set<InstallTarget>& targets);

/// The target whose name is exactly `name` (same bytes and case).
std::optional<InstallTarget> parse_target(std::string_view name);

/// `parse_target` of the first component of a build path.
std::optional<InstallTarget> target_of_path(std::string_view path);

/// The targets the entries' paths touch, in the fixed order, each once.
std::vector<InstallTarget> targets_in_paths(std::span<const model::FileEntry> files);

/// "Applications,VST3,Components,CLAP,Support,OBS".
std::string targets_query();

/// Whether `path` matches the preserve `pattern`: components split at '/', "**" for any number
/// of whole components, '*' and '?' inside a component, ASCII letters folded. Runs in time
/// polynomial in the two lengths whatever the pattern.
bool glob_matches(std::string_view pattern, std::string_view path);

/// True when `archs` is empty or lists `arch`.
bool arch_supported(Arch arch, std::span<const Arch> archs);

/// Why a build for `archs` cannot run here (only meaningful once `arch_supported` said no).
std::string incompatible_reason(std::span<const Arch> archs, Platform platform);

/// "Applications/" + the layout's application folder, when it has one.
std::optional<std::string> app_dir_path(const model::WindowsInstall& layout);

/// The safety test for a build path or product slug from outside: the one rule of
/// core/relative_path.h, which the helper's validator and the publish tool apply too.
bool is_safe_relative_path(std::string_view path);

}  // namespace lt::engine
