#pragma once

// Starting an installed application, and the launcher's exit once that start leaves it with
// nothing to do: the launch command's start, and the queue's after an "update before launch"
// job.

#include <string_view>

#include "client/library/library.h"
#include "core/app_host.h"
#include "core/result.h"

namespace lt::actions {

/// Starts the product's installed application: its launch program, with the record's
/// arguments one argument each (never through a shell), in the program's own folder. Errors,
/// none of them logged here:
///   not_installed   "not installed"
///   missing_files   "{name}'s files are missing; try Verify" (no usable launch path, no
///                   regular file there, or a link that leads out of the product's folder)
///   launch_failed   "couldn't start {name}: {the system's text}", or, where the program's
///                   folder is mounted noexec, "...: {folder} doesn't let programs run (it is
///                   mounted noexec)"
/// After a start the launcher asks to exit with code 0 when nothing is left for it to do (see
/// library::nothing_pending). Takes "store lock", then "queue lock", one at a time. Any thread.
[[nodiscard]] Result<void> launch_installed(AppHost& app, const library::Library& library,
                                            std::string_view slug);

}  // namespace lt::actions
