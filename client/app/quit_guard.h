#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_host.h"

namespace lt::library {
class Library;
}

namespace lt::app {

/// Names of the products whose downloads or jobs are still running (neither paused nor failed).
/// The library implements it; with no library nothing is busy.
class ActiveJobs {
public:
    virtual ~ActiveJobs() = default;
    virtual std::vector<std::string> active_job_names() const = 0;
};

/// The library's queue as the quit guard sees it.
class LibraryJobs final : public ActiveJobs {
public:
    explicit LibraryJobs(const library::Library& library) : library_(library) {}
    std::vector<std::string> active_job_names() const override;

private:
    const library::Library& library_;
};

/// What the quit dialog that "confirm-quit" opens stands for.
enum class QuitAsk {
    quit,     // a close or an exit
    restart,  // restarting into the launcher update
};

/// Refuses to close the main window or end the application while jobs run, until the user
/// confirms through quit_app. Main thread only, except that quit_app may run anywhere.
class QuitGuard {
public:
    /// `jobs` finds the library when asked (null while there is none: nothing is busy then).
    QuitGuard(AppHost& app, std::function<const ActiveJobs*()> jobs)
        : app_(app), jobs_(std::move(jobs)) {}

    /// The restart into the launcher update that quit_app carries out when the dialog it
    /// confirms was opened for one. Set once, before the event loop runs.
    void set_restart(std::function<void()> restart) { restart_ = std::move(restart); }

    /// True when a close, exit or restart is to be refused: jobs run and quitting was not
    /// confirmed. The main window has then been brought forward and told "confirm-quit" with
    /// the names; the dialog's confirmation will do what `asked` says.
    bool confirm_quit_if_busy(QuitAsk asked = QuitAsk::quit);

    /// The window-event side: a close request of the window labelled exactly "main" that
    /// confirm_quit_if_busy refuses; true means prevent the close.
    bool refuse_close(std::string_view window_label);

    /// The run-event side: an exit request without a code (the last window closed) is refused
    /// like a close; one with a code (as quit_app makes) always goes through.
    bool refuse_exit(bool carries_code);

    /// Body of quit_app: confirms quitting for the rest of the process and ends it with code 0,
    /// or, when the last dialog was opened by a restart, restarts into the launcher update.
    void quit_app();

private:
    AppHost& app_;
    std::function<const ActiveJobs*()> jobs_;
    std::function<void()> restart_;
    std::atomic<bool> quit_confirmed_{false};
    std::atomic<bool> restart_asked_{false};
};

}  // namespace lt::app
