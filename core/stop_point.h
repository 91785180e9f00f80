#pragma once

#include <string_view>

namespace lt {

/// The environment variable with which a test names the point at which this process stops.
inline constexpr const char* stop_point_env = "LOOMTIDE_TEST_STOP_AT";

/// Stops this process (SIGSTOP, all its threads) the first time it reaches the point named in
/// LOOMTIDE_TEST_STOP_AT, so that a test can kill it at that very moment and see what a crash
/// there leaves behind. Without the variable it does nothing. Points: "download" (a chunk is
/// in the cache), "staging" (a file is staged), "intent" (an install's or uninstall's intent
/// is recorded, nothing of its plan applied), "copy" (a placement's temporary file is half
/// written), "shell" (a plan's files are placed or removed, its shortcuts and entries not yet
/// written), "next-plan-file" (a run's plan file is applied, the next not yet begun), "recording"
/// (a plan is applied, its records not yet written), "set-aside" (a finished install is recorded,
/// its chunk cache and staging folder not yet set aside), "removing" (an uninstall's first file is
/// gone), "pruning" (a plan's files are removed, the folders they emptied not yet), "clean-up" (a
/// folder the job no longer needs is in the trash, not yet deleted).
void stop_point(std::string_view name);

}  // namespace lt
