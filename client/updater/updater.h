#pragma once

// The launcher's self-update: a task that asks the feed at start and every six hours, keeps a
// downloaded and verified installer in memory until the user restarts, and the two commands the
// front-end calls about it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "client/updater/feed.h"
#include "client/updater/self_updater.h"
#include "core/app_host.h"
#include "core/clock.h"
#include "core/guarded.h"

namespace lt::updater {

inline constexpr std::string_view switch_variable = "LOOMTIDE_UPDATER";
inline constexpr std::string_view update_ready_event = "update-ready";
inline constexpr std::chrono::seconds pass_interval{21600};

/// True exactly when the switch's value (null when unset) is "off"; any other text, the empty
/// one and bytes that are not UTF-8 included, leaves the self-update on.
bool switched_off(const char* value);

/// "off (LOOMTIDE_UPDATER=off)" when the environment switches the self-update off, else "not
/// checked yet".
std::string initial_update_status();

/// One line that says where the self-update stands (the diagnostics report shows it). Any
/// thread; takes "update status lock" only to copy or replace the text.
class UpdateStatus {
public:
    explicit UpdateStatus(std::string initial = initial_update_status())
        : text_("update status lock", LockRank::leaf, std::move(initial)) {}
    std::string get() const;
    void set(std::string text);

private:
    Guarded<std::string> text_;
};

/// An installer that was downloaded and verified, waiting for a restart.
struct DownloadedUpdate {
    UpdateRecord update;
    std::string installer;
    std::string version;
};

/// The update that waits, if any. Any thread; takes "update lock" only to copy, store or take.
class PendingUpdate {
public:
    PendingUpdate() : value_("update lock") {}
    /// The waiting update's version, or none.
    std::optional<std::string> version() const;
    /// Stores `update`, dropping one that waited.
    void store(DownloadedUpdate update);
    /// Takes the waiting update out; none waits afterwards.
    std::optional<DownloadedUpdate> take();
    /// Remembers that `version` failed to install in this process.
    void failed(std::string version);
    /// The version that failed to install in this process, if one did: no pass fetches it again
    /// (up to 128 MiB, to fail again).
    std::optional<std::string> failed_version() const;

private:
    struct State {
        std::optional<DownloadedUpdate> waiting;
        std::optional<std::string> failed;
    };
    Guarded<State> value_;
};

/// Everything the task and the commands use; made once at start-up, lives for the process.
struct UpdaterServices {
    /// Carries "update-ready" to the front-end and the exit after a started install.
    AppHost& host;
    UpdateStatus& status;
    PendingUpdate& pending;
    UpdaterSettings settings;
    /// The launcher's own folder, handed to the installer.
    std::filesystem::path launcher_dir;
    /// Ends this process and starts the launcher again in its place, naming the update whose
    /// install just failed, if one did; returns only when that failed.
    std::function<void(const std::optional<std::string>& failed_update)> restart;
    Clock& clock = system_clock();
    Clock::Duration interval = pass_interval;
    /// The update whose install failed before the restart that started this process: it is not
    /// downloaded again (up to 128 MiB, to fail again) until the feed announces another version
    /// or the user starts the launcher anew.
    std::optional<std::string> failed_update = std::nullopt;
    /// Folders of the launcher's own where its installer may be written, tried in order before
    /// the temporary folder, which hardened machines mount noexec.
    std::vector<std::filesystem::path> own_folders = {};
};

struct UpdateWaiting {
    std::string version;
};
struct NoUpdate {};
struct PassFailed {
    std::string text;
};
using PassOutcome = std::variant<UpdateWaiting, NoUpdate, PassFailed>;

/// One pass's work: nothing when an update already waits (no feed request, no event);
/// otherwise check, download and verify, store the update and emit "update-ready" once.
PassOutcome download_launcher_update(UpdaterServices& context, std::stop_token stop = {});

/// One pass: logs, runs download_launcher_update and sets the status from its outcome.
void run_update_pass(UpdaterServices& context, std::stop_token stop = {});

/// Passes until `stop`: one at once, then one `interval` after each status was set.
void launcher_update_task(UpdaterServices& context, std::stop_token stop);

/// Starts the task unless `switch_value` (the environment's LOOMTIDE_UPDATER, null when
/// unset) switches the self-update off; then it logs so and answers an empty thread.
std::jthread start_updater(UpdaterServices& context, const char* switch_value);

/// The version of the update that waits, or none.
std::optional<std::string> pending_update(const PendingUpdate& pending);

/// Installs the waiting update (the installer starts and the launcher ends with 0); with none
/// waiting, restarts the launcher in its current version. An install that fails leaves the
/// launcher running and answers {update_failed, a sentence for the user}: a restart into the
/// same version would look like an update done. Returns also when the restart failed.
[[nodiscard]] Result<void> restart_to_update(UpdaterServices& context);

/// How this process was started, to start it again.
struct LaunchCommand {
    std::filesystem::path program;
    std::vector<std::string> args;  ///< without the program name

    /// The running executable (resolved now, so a later rename does not matter) and `argv`.
    static LaunchCommand of_this_process(int argc, char** argv);
};

/// How a restart tells the new process which update failed to install.
inline constexpr std::string_view failed_update_variable = "LOOMTIDE_FAILED_UPDATE";

/// The update a restart named, taken out of the environment so that no program the launcher
/// starts inherits it. Call once at start, before any other thread runs.
std::optional<std::string> take_failed_update();

/// Replaces this process with `command` (descriptors opened close-on-exec, the single-instance
/// socket among them, are closed first), with `failed_update` in its environment when given.
/// Returns only when that failed.
[[nodiscard]] Result<void> exec_launcher(const LaunchCommand& command,
                                         const std::optional<std::string>& failed_update = {});

}  // namespace lt::updater
