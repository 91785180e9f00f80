#pragma once

// The desktop web-view application framework: GTK3 windows with WebKitGTK web views that show
// the embedded front-end from app://localhost/, a command bridge over ipc://localhost/<command>
// judged by the permission check, events to page and native listeners, plug-in components and
// an automation mode for WebKitWebDriver. This header is free of GTK.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/handle.h"
#include "desktop/invoke.h"
#include "desktop/types.h"

namespace lt::desktop {

/// A plug-in component. Its granted commands arrive as "plugin:<name>|<command>".
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    /// Runs while the application is built, in registration order, before the window system
    /// starts; `args` is the launch's argument list (program path first, framework switches
    /// removed). May end the process (single instance does, in a second launch).
    virtual Result<void> setup(AppHandle& app, const std::vector<std::string>& args);
    /// Script added at the start of every page (top frame).
    virtual std::string init_script() const { return {}; }
    /// A call of one of this plug-in's commands that the permission check let through; false
    /// when the plug-in has no such command. Main thread.
    virtual bool handle(AppHandle& app, Invoke& call);
    /// Runs on the main thread once the application ends normally, after its windows are gone
    /// and before the process ends, in registration order.
    virtual void before_exit(AppHandle& app);
};

using SetupHook = std::function<Result<void>(AppHandle& app)>;
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;
using RunEventHandler = std::function<void(AppHandle& app, RunEvent& event)>;

/// The built application.
class App : public AppHandle {
public:
    /// Runs the event loop on this (the main) thread: calls the setup hook once, then hands
    /// every run event to `on_event`. Never returns: the process ends with the exit code.
    [[noreturn]] virtual void run(RunEventHandler on_event) = 0;
};

/// Assembles an application: plug-ins and hooks.
class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;

    /// Adds a plug-in component; the caller keeps its own pointer to reach it later.
    Builder& plugin(std::shared_ptr<Plugin> plugin);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);
    Builder& on_window_event(WindowEventHandler handler);

    /// Builds the application: takes the framework's own switch ("--automation") out of the
    /// arguments, sets up the plug-ins, starts GTK and WebKit. Fails when there is no display.
    Result<std::unique_ptr<App>> build(Context context, int argc, char** argv);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

/// The framework's version text.
std::string_view framework_version();

/// Shows why the application can't start in a window of its own (`title`, then `text`) and
/// waits until the user closes it; false, at once, when there is no display to show it on.
/// For the ends before the application is built: nothing else of GTK may have run.
bool show_start_failure(const std::string& title, const std::string& text);

/// The switch that turns on the automation mode for WebKitWebDriver.
inline constexpr std::string_view automation_switch = "--automation";

}  // namespace lt::desktop
