/*
 * Implements AppHost on the desktop framework by forwarding each call to the attached AppHandle,
 * the task pool, the platform opener or the clipboard. Calls that need the handle go through
 * `app()`, which ends the program via LT_CHECK until `attach` has stored one.
 */
#include "client/app/desktop_host.h"

#include "client/app/main_window.h"
#include "core/check.h"
#include "platform/opener.h"

namespace lt::app {
DesktopHost::DesktopHost(std::shared_ptr<desktop::Clipboard> clipboard)
    : clipboard_(std::move(clipboard)) {}

desktop::AppHandle& DesktopHost::app() const {
    // An atomic load, so a handle stored by `attach` on one thread is seen by calls from any
    // other.
    desktop::AppHandle* app = app_.load();
    LT_CHECK(app != nullptr, "the application was used before it was built");
    return *app;
}

void DesktopHost::emit(std::string_view event, std::string payload_json) {
    app().emit_to(main_window_label, event, std::move(payload_json));
}

bool DesktopHost::post_to_main(std::function<void()> task) {
    return app().post_to_main(std::move(task));
}

// Spawning uses only the pool, so it does not need the handle.
void DesktopHost::spawn(std::function<void()> task) {
    pool_.post(std::move(task));
}

void DesktopHost::show_main_window() {
    app::show_main_window(app());
}

// Opening and revealing go to the platform, not the framework, so they work before `attach`.
Result<void> DesktopHost::open_url(const std::string& url) {
    return platform::open_url(url);
}

Result<void> DesktopHost::reveal_path(const std::filesystem::path& path) {
    return platform::reveal_path(path);
}

Result<void> DesktopHost::set_clipboard(std::string text) {
    return clipboard_->write_text(app(), std::move(text));
}

void DesktopHost::request_exit(int code) {
    app().exit(code);
}

}  // namespace lt::app
