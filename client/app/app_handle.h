#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"

namespace lt::app {

/// What the shell's own code asks of the running application: the task pool, the main thread,
/// the main window, the opener and the exit. The launcher implements it on the desktop framework;
/// tests use a fake. spawn, post_to_main, reveal_path and exit may be called from any thread; the
/// window calls only on the main thread.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    /// Runs `task` on the task pool; nobody waits for it.
    virtual void spawn(std::function<void()> task) = 0;
    /// Runs `fn` on the main thread; false when the event loop is gone.
    virtual bool post_to_main(std::function<void()> fn) = 0;
    /// Creates the main window or brings it forward (un-minimise, show, focus).
    virtual void show_main_window() = 0;
    /// Emits `event` with a JSON payload to the windows labelled "main".
    virtual Result<void> emit_to_main(std::string_view event, std::string_view payload_json) = 0;
    /// Shows `path` selected in the file manager; fails with the opener's error text.
    virtual Result<void> reveal_path(const std::filesystem::path& path) = 0;
    /// Asks the event loop to end with `code` (an exit request that carries a code).
    virtual void exit(int code) = 0;
};

}  // namespace lt::app
