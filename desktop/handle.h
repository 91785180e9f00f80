#pragma once

// The running application and its windows as the framework's users see them, free of GTK.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "desktop/types.h"

namespace lt::desktop {

class AppHandle;

/// A window of the application, by label. Main thread only.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    /// The application the window belongs to.
    virtual AppHandle& app() = 0;
    virtual void unminimize() = 0;
    virtual void show() = 0;
    virtual void set_focus() = 0;
    virtual void hide() = 0;
    /// Asks the window to close, as the user's close button does (the listener may prevent it).
    virtual void close() = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_maximized() const = 0;
};

/// The running application. Unless a method says otherwise, it is called on the main thread.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual const std::string& identifier() const = 0;
    virtual const std::string& product_name() const = 0;
    virtual const std::string& version() const = 0;

    /// Runs `task` on the main thread, in posting order. Any thread. False when the event loop
    /// has ended (the task is then dropped).
    virtual bool post_to_main(std::function<void()> task) = 0;

    /// Emits `event` with a JSON payload to every listener, page and native. Any thread.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    /// Emits to the listeners that follow the windows of `label` (and those that follow any
    /// window). Any thread.
    virtual void emit_to(std::string_view label, std::string_view event,
                         std::string payload_json) = 0;
    /// A native listener; runs on the main thread with the payload's JSON text.
    virtual std::uint64_t listen(std::string event,
                                 std::function<void(const std::string& payload)> handler) = 0;
    virtual void unlisten(std::uint64_t id) = 0;

    /// The window with exactly this label, or null.
    virtual Window* window(std::string_view label) = 0;
    /// Creates a window, shows and focuses it; fails when the label is taken or WebKit fails.
    virtual Result<Window*> create_window(const WindowOptions& options) = 0;

    /// Asks to exit with `code` (an exit request that carries the code). Any thread. When the
    /// event loop is gone the process ends at once.
    virtual void exit(int code) = 0;

    /// The per-user application data folder ($XDG_DATA_HOME/<identifier>).
    virtual Result<std::filesystem::path> data_dir() const = 0;
    /// The per-user log folder ($XDG_STATE_HOME/<identifier>/logs).
    virtual Result<std::filesystem::path> log_dir() const = 0;
};

/// $XDG_DATA_HOME (else ~/.local/share) joined with `identifier`.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);
/// $XDG_STATE_HOME (else ~/.local/state) joined with `identifier`: what the application keeps
/// of its windows between starts, and its logs.
Result<std::filesystem::path> app_state_dir(std::string_view identifier);
/// $XDG_STATE_HOME (else ~/.local/state) joined with `identifier` and "logs".
Result<std::filesystem::path> app_log_dir(std::string_view identifier);

}  // namespace lt::desktop
