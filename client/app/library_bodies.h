#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/app/dispatch.h"
#include "client/app/quit_guard.h"
#include "client/library/library.h"
#include "core/app_host.h"

namespace lt::app {

/// Fills the bodies of the library commands this build has: library_state, install_product
/// and cancel_download. `library` answers the registered library; the dispatcher runs these
/// bodies only once there is one.
void wire_library_bodies(Bodies& bodies, AppHost& app, std::function<library::Library&()> library);

/// The quit guard's view of the library's queue.
class LibraryJobs final : public ActiveJobs {
public:
    explicit LibraryJobs(const library::Library& library) : library_(library) {}
    std::vector<std::string> active_job_names() const override;

private:
    const library::Library& library_;
};

}  // namespace lt::app
