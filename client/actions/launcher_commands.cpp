/*
 * Runs two launcher commands. One reveals the log file through the app host and logs any failure
 * once. The other restarts into the downloaded update unless the busy callback takes over.
 */
#include "client/actions/launcher_commands.h"

#include <filesystem>
#include <system_error>

#include "client/api/error.h"
#include "client/library/errors.h"
#include "client/logging/logger.h"

namespace lt::actions {

Result<void> reveal_log_file(AppHost& app) {
    // The body runs as an immediately invoked lambda, so a failure from either check reaches the
    // single logging step below.
    auto result = [&]() -> Result<void> {
        auto path = logging::log_file_path();
        std::error_code ec;
        if (!path || !std::filesystem::exists(*path, ec))
            return fail("no_log", "there's no log file yet");
        if (auto revealed = app.reveal_path(*path); !revealed)
            return fail("io", revealed.error().message);
        return {};
    }();
    if (!result)
        api::log_command_failure("show log file", result.error());
    return result;
}

Result<void> restart_to_update(updater::UpdaterServices& updates,
                               const std::function<bool()>& confirm_if_busy) {
    // A null callback skips the check. A true answer means the user is being asked to confirm, so
    // this answers busy instead of restarting.
    if (confirm_if_busy && confirm_if_busy())
        return fail(library::errors::busy_downloading());
    // Reached while the exit is on its way, when the install failed (its error), or when
    // starting again failed.
    return updater::restart_to_update(updates);
}

}  // namespace lt::actions
