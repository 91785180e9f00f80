/*
 * Starts an installed product's program and decides whether the launcher should then quit.
 * launch_installed reads the installed record, resolves and checks the launch program, then spawns
 * it in the program's own folder and hands its process to a background waiter. Afterwards it
 * checks nothing_pending twice under "queue lock", and asks the host to exit only when both checks
 * find nothing to do.
 */
#include "client/library/launch.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/log.h"
#include "platform/spawn.h"

namespace lt::library {
namespace {

constexpr std::string_view log_target = "client_lib::library";

}  // namespace

bool failed_while_applying(const Error& error) {
    // Matched by error code only; these two codes mean the apply step itself failed.
    return error.code == "install_failed" || error.code == "helper";
}

bool nothing_pending(const JobQueue& jobs) {
    return jobs.downloads.empty() && jobs.queue.empty() && !jobs.running &&
           jobs.uninstalling.empty();
}

Result<void> launch_installed(AppHost& app, const Library& library, std::string_view slug) {
    std::optional<model::InstalledProduct> record = library.installed.get(slug);
    if (!record)
        return fail("not_installed", "not installed");

    std::optional<std::filesystem::path> program = resolve_launch_path(library, *record);
    std::error_code ec;
    // A failure to query the file lands in `ec` and counts as "not a regular file", so it also
    // reports missing_files.
    if (!program || !std::filesystem::is_regular_file(*program, ec))
        return fail("missing_files", record->name + "'s files are missing; try Verify");

    auto pid = platform::spawn_program({*program, record->launch_args, program->parent_path()});
    if (!pid)
        return fail("launch_failed", "couldn't start " + record->name + ": " + pid.error().message);
    // Failing to start the waiting thread is only logged; the launch still succeeds.
    if (!platform::reap_in_background(*pid))
        LT_LOG_WARN(log_target,
                    "{}: no thread to wait for process {}; it stays a zombie once it ends", slug,
                    *pid);
    LT_LOG_INFO(log_target, "{}: started {} {}", slug, record->name, record->version);

    // Pending work keeps the launcher open, and the launch still reports success.
    if (!library.jobs.with(nothing_pending))
        return {};
    LT_LOG_INFO(log_target, "quitting after launching {}", record->name);
    // A job may have been queued since the look above; the exit is only asked for when there
    // is still none.
    if (!library.jobs.with(nothing_pending)) {
        LT_LOG_INFO(log_target, "{}: staying open: work was queued meanwhile", slug);
        return {};
    }
    app.request_exit(0);
    return {};
}

}  // namespace lt::library
