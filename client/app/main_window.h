#pragma once

#include <string_view>

#include "desktop/types.h"

namespace lt::desktop {
class AppHandle;
}

namespace lt::app {

/// The label of the launcher's one window.
inline constexpr std::string_view main_window_label = "main";

/// How the main window is created: label "main", the front-end's entry page, 1200 by 800 (at
/// least 960 by 640; the framework takes both down to what a smaller screen holds), dark, on
/// the launcher's background colour.
desktop::WindowOptions main_window_options();

/// Creates the main window when there is none, else un-minimises, shows and focuses it. A window
/// that cannot be created is logged; nothing else happens. Main thread.
void show_main_window(desktop::AppHandle& app);

}  // namespace lt::app
