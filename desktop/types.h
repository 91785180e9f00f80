#pragma once

// Plain types of the desktop framework, free of GTK so that every module can use them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace lt::desktop {

/// A file the asset server answers with.
struct Asset {
    std::string bytes;
    std::string content_type;
    std::optional<std::string> csp;  ///< Content-Security-Policy header, for pages
};

/// RGBA pixels, row by row.
struct Icon {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

/// The caller of one command, as the bridge saw it.
struct Caller {
    bool local = false;        ///< the page is the application's own content (app://localhost)
    std::string_view url;      ///< the calling page's origin
    std::string_view window;   ///< label of the calling window
    std::string_view webview;  ///< label of the calling web view
};

/// The permission check's judgement of one call.
struct Verdict {
    enum class Kind { own, plugin, refused };
    Kind kind = Kind::refused;
    std::string plugin;   ///< plug-in name, for plug-in commands
    std::string command;  ///< command after "|", or the whole own name
    std::string refusal;  ///< rejection text, for refused calls
};

/// What the application is built from (the shell fills it from the embedded configuration).
/// The functions are called on the main thread and must not block.
struct Context {
    std::string identifier;  ///< names the data folder and the single-instance socket
    std::string product_name;
    std::string version;
    std::function<Result<Asset>(std::string_view path)> assets;
    std::function<Verdict(std::string_view name, const Caller& caller)> judge;
    std::optional<Icon> default_icon;
    /// Events whose payload is a whole state: a page that has not yet been handed one is handed
    /// only the newest (see GtkApp's delivery).
    std::vector<std::string> merged_events = {};
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0xFF;
};

enum class Theme { light, dark };

/// How a window is created. Sizes are logical pixels.
struct WindowOptions {
    std::string label = {};
    std::string page = "index.html";  ///< path below app://localhost/
    std::string title = {};
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    std::optional<Theme> theme = std::nullopt;
    std::optional<Rgba> background = std::nullopt;  ///< the window's and the web view's background
};

/// A run event handed to the run callback. An exit request may be prevented.
struct RunEvent {
    enum class Kind { ready, exit_requested };
    Kind kind = Kind::ready;
    std::optional<int> exit_code =
        std::nullopt;  ///< for exit_requested: set when the request carries a code
    bool prevented = false;

    void prevent_exit() { prevented = true; }
};

/// A window event handed to the window-event listener.
struct WindowEvent {
    enum class Kind { close_requested, destroyed, focused, unfocused };
    Kind kind = Kind::close_requested;
    bool prevented = false;

    void prevent_close() { prevented = true; }
};

}  // namespace lt::desktop
