/*
 * Describes the launcher's one window and brings it forward: show_main_window looks the window up
 * by its label and, only when none exists, creates it from main_window_options.
 */
#include "client/app/main_window.h"

#include <string>
#include <string_view>

#include "client/app/log_targets.h"
#include "client/logging/logger.h"
#include "desktop/app.h"

namespace lt::app {

desktop::WindowOptions main_window_options() {
    desktop::WindowOptions o;
    o.label = std::string(main_window_label);
    o.page = "index.html";
    o.title = "Loomtide";
    o.width = 1200;
    o.height = 800;
    o.min_width = 960;
    o.min_height = 640;
    o.theme = desktop::Theme::dark;
    o.background = desktop::Rgba{0x17, 0x17, 0x17, 0xFF};
    return o;
}

void show_main_window(desktop::AppHandle& app) {
    if (desktop::Window* window = app.window(main_window_label)) {
        window->unminimize();
        window->show();
        window->set_focus();
        return;
    }
    // A failed creation is only logged; the caller is told nothing.
    if (auto created = app.create_window(main_window_options()); !created)
        LT_LOG_ERROR(log_target, "failed to open the main window: {}", created.error().message);
}

}  // namespace lt::app
