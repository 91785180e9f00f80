#pragma once

// Starting a program as a process of its own. The program gets exactly the arguments given, one
// argv entry each: nothing goes through a shell, so no argument is ever split, expanded or run.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"

namespace lt::platform {

struct SpawnRequest {
    std::filesystem::path program;  // run as is, never looked up in PATH
    std::vector<std::string> args;  // after argv[0], which is the program's path
    std::filesystem::path working_dir;
};

/// Starts the program in its working folder, in a session of its own (it outlives us and
/// keeps none of our job control), with our environment and standard streams. Every other
/// descriptor of ours is closed in the child and its signal mask and dispositions are reset.
/// Fails with {spawn, the system's error text}, also when the working folder can't be entered
/// or the program can't be executed.
[[nodiscard]] Result<pid_t> spawn_program(const SpawnRequest& request);

/// Why no program may run from `folder` (or, while it doesn't exist yet, from the nearest folder
/// above it that does): "{folder} doesn't let programs run (it is mounted noexec)". None when
/// programs may run there, or when nothing there can be asked.
std::optional<std::string> programs_refused_in(const std::filesystem::path& folder);

/// Waits until the process ends and reaps it; its exit status as waitpid gives it, or -1 when
/// it isn't our child.
int wait_for_exit(pid_t pid);

/// How a bounded wait for a process ended.
enum class WaitEnd {
    exited,     // it ended and was reaped
    stopped,    // the stop was requested first; the process runs on, unreaped
    timed_out,  // the deadline passed first; the process runs on, unreaped
};

/// Waits until the process ends, `stop` is requested or `deadline` passes, whichever comes
/// first; a process that has ended by the time of a stop or the deadline counts as ended. On
/// `exited`, `status` is its exit status as waitpid gives it (-1 when it isn't our child).
WaitEnd wait_for_exit_until(pid_t pid, int& status, const std::stop_token& stop,
                            std::chrono::steady_clock::time_point deadline);

/// Hands the process to a detached thread that reaps it when it ends, so no zombie is left.
/// False when no thread could be started: the process then stays unreaped until we exit.
[[nodiscard]] bool reap_in_background(pid_t pid);

}  // namespace lt::platform
