/*
 * Runs the launcher's self-update passes and the commands around them on top of SelfUpdater. In
 * each pass, download_launcher_update skips the feed while an update waits in PendingUpdate. It
 * also refuses a version that already failed, whether named by the restart's environment or
 * recorded in this process, and otherwise stores a verified installer. run_update_pass then turns
 * the outcome into the status line. restart_to_update takes the waiting installer out and installs
 * it, recording the version on failure. take_failed_update and exec_launcher carry a failed
 * version across a restart through one environment variable.
 */
#include "client/updater/updater.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "client/logging/logger.h"
#include "client/logging/redact.h"
#include "core/json/json.h"

namespace lt::updater {

namespace {

constexpr std::string_view log_target = "client_lib::updater";
constexpr std::string_view off_reason = "LOOMTIDE_UPDATER=off";

std::string now_text(const Clock& clock) {
    return logging::format_timestamp(clock.wall_now());
}

}  // namespace

// An unset variable (null) leaves the self-update on, as does any text other than exactly "off".
bool switched_off(const char* value) {
    return value != nullptr && std::string_view(value) == "off";
}

std::string initial_update_status() {
    // Reads the environment itself, whereas start_updater is handed the value by its caller.
    if (switched_off(std::getenv(std::string(switch_variable).c_str())))
        return fmt::format("off ({})", off_reason);
    return "not checked yet";
}

std::string UpdateStatus::get() const {
    return text_.with([](const std::string& text) { return text; });
}

void UpdateStatus::set(std::string text) {
    text_.with([&](std::string& current) { current = std::move(text); });
}

std::optional<std::string> PendingUpdate::version() const {
    return value_.with([](const State& state) {
        return state.waiting ? std::optional<std::string>(state.waiting->version) : std::nullopt;
    });
}

void PendingUpdate::store(DownloadedUpdate update) {
    // The one that waited, if any, is freed outside the lock.
    std::optional<DownloadedUpdate> old =
        value_.with([&](State& state) { return std::exchange(state.waiting, std::move(update)); });
}

std::optional<DownloadedUpdate> PendingUpdate::take() {
    return value_.with([](State& state) { return std::exchange(state.waiting, std::nullopt); });
}

void PendingUpdate::failed(std::string version) {
    value_.with([&](State& state) { state.failed = std::move(version); });
}

std::optional<std::string> PendingUpdate::failed_version() const {
    return value_.with([](const State& state) { return state.failed; });
}

PassOutcome download_launcher_update(UpdaterServices& context, std::stop_token stop) {
    // A waiting update ends the pass before any feed request, so "update-ready" is emitted once
    // per download, not once per pass.
    if (auto waiting = context.pending.version())
        return UpdateWaiting{std::move(*waiting)};

    // A new SelfUpdater each pass; when the key doesn't read or the HTTP client can't be made,
    // that message becomes the pass's failure text.
    auto updater = SelfUpdater::create(context.settings);
    if (!updater)
        return PassFailed{updater.error().message};
    auto checked = updater->check(stop);
    if (!checked)
        return PassFailed{checked.error().message};
    if (!*checked)
        return NoUpdate{};
    UpdateRecord update = std::move(**checked);
    // E.g. if 2.1.0 failed to install, a feed that still announces 2.1.0 fails the pass without
    // downloading it again, while 2.2.0 goes ahead.
    if (update.version == context.failed_update ||
        update.version == context.pending.failed_version())
        return PassFailed{fmt::format(
            "launcher {} failed to install; it is tried again when a newer version is out or "
            "Loomtide is started again",
            update.version)};

    LT_LOG_INFO(log_target, "launcher {} is available (running {}); downloading", update.version,
                update.current_version);
    // Copied here because `update` is moved into DownloadedUpdate below, yet the version is still
    // needed for the event and the outcome.
    std::string version = update.version;
    auto installer = updater->download(update, stop);
    if (!installer)
        return PassFailed{installer.error().message};

    context.pending.store(DownloadedUpdate{std::move(update), std::move(*installer), version});
    // A failed emit changes nothing: the front-end also asks pending_update.
    context.host.emit(update_ready_event, json::to_json(version).value_or("null"));
    return UpdateWaiting{std::move(version)};
}

void run_update_pass(UpdaterServices& context, std::stop_token stop) {
    LT_LOG_INFO(log_target, "checking for a launcher update");
    PassOutcome outcome = download_launcher_update(context, stop);
    // Taken after the pass, so the status says when the check ended.
    const std::string time = now_text(context.clock);
    std::string status;
    if (auto* waiting = std::get_if<UpdateWaiting>(&outcome)) {
        LT_LOG_INFO(log_target, "launcher {} downloaded and verified; waiting for a restart",
                    waiting->version);
        status =
            fmt::format("{} ready, waiting for a restart (checked {})", waiting->version, time);
    } else if (std::holds_alternative<NoUpdate>(outcome)) {
        LT_LOG_INFO(log_target, "launcher is up to date");
        status = fmt::format("up to date (checked {})", time);
    } else {
        const std::string& text = std::get<PassFailed>(outcome).text;
        LT_LOG_WARN(log_target, "launcher update check failed: {}", text);
        // The status text goes through redact_secrets because the diagnostics report shows it.
        status = fmt::format("check failed at {}: {}", time, logging::redact_secrets(text));
    }
    context.status.set(std::move(status));
}

void launcher_update_task(UpdaterServices& context, std::stop_token stop) {
    // Nothing signals `never`, so wait_for wakes only when `interval` has passed or `stop` is
    // requested.
    Notify never;
    while (!stop.stop_requested()) {
        run_update_pass(context, stop);
        if (context.clock.wait_for(never, context.interval, stop) == Wake::stopped)
            return;
    }
}

std::jthread start_updater(UpdaterServices& context, const char* switch_value) {
    if (switched_off(switch_value)) {
        LT_LOG_INFO(log_target, "self-update is off ({})", off_reason);
        return {};
    }
    // The thread holds `context` by reference, so UpdaterServices must outlive it; the jthread's
    // destructor requests stop and joins.
    return std::jthread([&context](std::stop_token stop) { launcher_update_task(context, stop); });
}

std::optional<std::string> pending_update(const PendingUpdate& pending) {
    return pending.version();
}

Result<void> restart_to_update(UpdaterServices& context) {
    LT_LOG_INFO(log_target, "restarting to finish the launcher update");
    // take empties the slot before the install, so after a failure version() answers none and the
    // next pass may proceed.
    if (std::optional<DownloadedUpdate> waiting = context.pending.take()) {
        auto installed = [&]() -> Result<void> {
            LT_ASSIGN_OR_RETURN(SelfUpdater updater, SelfUpdater::create(context.settings));
            std::vector<std::filesystem::path> folders = context.own_folders;
            std::error_code ec;
            // The temporary folder goes last and only when it resolves; install tries the folders
            // in order.
            if (std::filesystem::path temp = std::filesystem::temp_directory_path(ec); !ec)
                folders.push_back(std::move(temp));
            return updater.install(waiting->update, waiting->installer, context.launcher_dir,
                                   folders);
        }();
        if (installed) {
            context.host.request_exit(0);
            return {};
        }
        LT_LOG_WARN(log_target, "launcher update failed to install: {}", installed.error().message);
        const std::string version = waiting->version;
        // Frees the installer's bytes before recording the failure that keeps later passes from
        // fetching it again.
        waiting.reset();
        context.pending.failed(version);
        return fail("update_failed", fmt::format("Loomtide {} couldn't be installed: {}", version,
                                                 installed.error().message));
    }
    // With no restart function set, nothing happens and the call answers success.
    if (context.restart)
        context.restart(std::nullopt);
    return {};
}

std::optional<std::string> take_failed_update() {
    const std::string name(failed_update_variable);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    // Copied before unsetenv, since `value` points into the environment that unsetenv changes.
    std::string version = value;
    ::unsetenv(name.c_str());
    return version;
}

LaunchCommand LaunchCommand::of_this_process(int argc, char** argv) {
    LaunchCommand command;
    std::error_code ec;
    // Resolving /proc/self/exe finds the running binary even after a rename; if it fails, argv[0]
    // is made absolute against the current directory, and with neither the program stays empty.
    command.program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec && argc > 0)
        command.program = std::filesystem::absolute(argv[0], ec);
    for (int i = 1; i < argc; ++i) command.args.emplace_back(argv[i]);
    return command;
}

Result<void> exec_launcher(const LaunchCommand& command,
                           const std::optional<std::string>& failed_update) {
    // `copies` owns the strings so the char pointers in argv stay valid through execve; argv[0] is
    // the program path.
    std::vector<std::string> copies{command.program.string()};
    copies.insert(copies.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    argv.reserve(copies.size() + 1);
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The environment as it is, with the failed update named (and only then).
    const std::string prefix = std::string(failed_update_variable) + "=";
    // Built even when unused; it must outlive execve because env points into it.
    std::string marker = prefix + failed_update.value_or("");
    std::vector<char*> env;
    // Drops any inherited entry of the variable, so with "2.1.0" the new process sees exactly
    // LOOMTIDE_FAILED_UPDATE=2.1.0, and with none the variable is absent.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with(prefix))
            env.push_back(*entry);
    if (failed_update)
        env.push_back(marker.data());
    env.push_back(nullptr);
    // execve replaces the process image, so log lines still buffered would be lost.
    logging::flush_log();
    ::execve(copies[0].c_str(), argv.data(), env.data());
    // Reached only when execve returned, which means it failed and set errno.
    return fail("io", fmt::format("couldn't start {} again: {}", copies[0],
                                  std::error_code(errno, std::generic_category()).message()));
}

}  // namespace lt::updater
