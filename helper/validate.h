#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "helper/plan.h"

namespace lt::helper {

inline constexpr std::uint64_t max_plan_file_size = 268'435'456;  // 256 MiB
inline constexpr std::size_t max_plan_ops = 500'000;
/// The most plan files one run applies (a larger change goes in several within the bounds
/// above, under one approval).
inline constexpr std::size_t max_plans_per_run = 64;
/// The longest staged source path of a placement, in bytes: Linux's 4,096 counts the closing
/// NUL, so no file opens at a path of 4,096 bytes.
inline constexpr std::size_t max_source_length = 4095;
/// The largest file a placement may copy (64 GiB).
inline constexpr std::uint64_t max_placed_size = 68'719'476'736;

/// Reads a plain file (not a folder, not a link, no bigger than `limit`) without following a
/// link at its place.
[[nodiscard]] Result<std::string> read_small_file(const std::filesystem::path& path,
                                                  std::uint64_t limit);

/// Reads the plan file, checks its BLAKE3 hash against `hash` (64 lower-case hex digits) and
/// parses it.
[[nodiscard]] Result<Plan> load_plan(const std::filesystem::path& path, std::string_view hash);
/// The second half of `load_plan`: the bytes of a plan file read whole.
[[nodiscard]] Result<Plan> plan_from_bytes(std::string_view bytes, std::string_view hash);

/// Checks the whole plan before anything runs; the first problem's text.
[[nodiscard]] Result<void> validate_plan(const Plan& plan);

/// The same, less the bound on the number of operations, which only a plan file has (it keeps
/// what one run reads in bounds): for a plan run in the process that made it, and for one
/// whose file was checked already.
[[nodiscard]] Result<void> validate_operations(const Plan& plan);

/// The components of a "/"-separated plan-relative path that keeps the one path rule
/// (core/relative_path.h).
[[nodiscard]] Result<std::vector<std::string>> parse_relative_path(std::string_view text);

/// Checks a shortcut's optional folder and its name.
[[nodiscard]] Result<void> check_shortcut_name(const std::optional<std::string>& folder,
                                               std::string_view name);

/// A name that Windows would accept as a file name (kept so plans mean the same everywhere).
bool is_plain_windows_name(std::string_view text);

/// 1 to 128 ASCII letters, digits, spaces, "-", "." or "_", not ending in a space or ".".
bool is_plain_uninstall_key(std::string_view text);

}  // namespace lt::helper
