#pragma once

// The running application as headless modules see it. The launcher implements it on the desktop
// framework (client/app); tests use the shared FakeAppHost (tests/support/fake_app_host.h).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lt {

/// Everything a headless module asks of the application: events to the front-end, the main
/// thread, the task pool, the opener, the clipboard and the exit. Every method may be called
/// from any thread unless it says otherwise.
class AppHost {
public:
    virtual ~AppHost() = default;

    /// Emits `event` with a JSON payload to the main window's listeners.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    /// Runs `task` on the main thread, in posting order; false (and the task dropped) when the
    /// event loop has ended.
    virtual bool post_to_main(std::function<void()> task) = 0;
    /// Runs `task` on the task pool; nobody waits for it.
    virtual void spawn(std::function<void()> task) = 0;
    /// Creates the main window, or un-minimises, shows and focuses it. Main thread only.
    virtual void show_main_window() = 0;
    /// Opens `url` with the system's default handler; fails with the opener's own text.
    virtual Result<void> open_url(const std::string& url) = 0;
    /// Shows `path` selected in the file manager (or opens its folder).
    virtual Result<void> reveal_path(const std::filesystem::path& path) = 0;
    /// Puts plain text on the clipboard.
    virtual Result<void> set_clipboard(std::string text) = 0;
    /// Asks the event loop to end with `code` (an exit request that carries a code).
    virtual void request_exit(int code) = 0;
};

}  // namespace lt
