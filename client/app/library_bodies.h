#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/app/dispatch.h"
#include "client/app/quit_guard.h"
#include "client/library/library.h"
#include "core/app_host.h"

namespace lt::app {

/// Fills the bodies of the library commands: library_state, install_product, verify_product,
/// set_channel, set_targets, set_desktop_shortcut, set_auto_update, reveal_product,
/// open_store_page and cancel_download. `library` answers the registered library; the
/// dispatcher runs these bodies only once there is one. `start_detection` starts a detection
/// run as its own task (may be empty).
void wire_library_bodies(Bodies& bodies, AppHost& app, std::function<library::Library&()> library,
                         std::function<void()> start_detection = {});

/// The quit guard's view of the library's queue.
class LibraryJobs final : public ActiveJobs {
public:
    explicit LibraryJobs(const library::Library& library) : library_(library) {}
    std::vector<std::string> active_job_names() const override;

private:
    const library::Library& library_;
};

}  // namespace lt::app
