#pragma once

// The launcher's own commands: showing its log file and restarting into its update.

#include <functional>

#include "client/updater/updater.h"
#include "core/app_host.h"
#include "core/result.h"

namespace lt::actions {

/// Shows the current log file in the file manager. Fails with "no_log" when there is no log
/// file (none open, or it is gone from disk) and with "io" when the file manager cannot be
/// asked; a failure is logged as the user sees it.
[[nodiscard]] Result<void> reveal_log_file(AppHost& app);

/// Restarts into the downloaded launcher update (updater::restart_to_update). A restart ends
/// running jobs as quitting would, so while any run `confirm_if_busy` asks the user to confirm
/// instead (answering true); the dialog's quit_app then restarts, and this answers busy.
[[nodiscard]] Result<void> restart_to_update(updater::UpdaterServices& updates,
                                             const std::function<bool()>& confirm_if_busy);

}  // namespace lt::actions
