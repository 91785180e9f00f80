#pragma once

#include <atomic>
#include <memory>

#include "core/app_host.h"
#include "core/memory.h"
#include "core/task_pool.h"
#include "desktop/handle.h"
#include "desktop/plugins.h"

namespace lt::app {

/// The application as the headless modules see it, on the desktop framework: events go to the
/// main window, tasks to a pool of its own, the opener is the system's. The framework's handle is
/// attached once the application is built, before its event loop runs; using the host before
/// that is a broken start-up order and ends the program.
class DesktopHost final : public AppHost {
public:
    explicit DesktopHost(std::shared_ptr<desktop::Clipboard> clipboard);

    void attach(desktop::AppHandle& app) { app_.store(&app); }

    void emit(std::string_view event, std::string payload_json) override;
    bool post_to_main(std::function<void()> task) override;
    void spawn(std::function<void()> task) override;
    void show_main_window() override;
    Result<void> open_url(const std::string& url) override;
    Result<void> reveal_path(const std::filesystem::path& path) override;
    Result<void> set_clipboard(std::string text) override;
    void request_exit(int code) override;

private:
    desktop::AppHandle& app() const;

    std::atomic<desktop::AppHandle*> app_{nullptr};
    std::shared_ptr<desktop::Clipboard> clipboard_;
    // Grows with blocked tasks: none waits behind a slow one. At rest, what its tasks freed
    // (a sign-in's, a catalogue call's answers) goes back to the system.
    TaskPool pool_{256, std::chrono::seconds(30), release_free_memory};
};

}  // namespace lt::app
