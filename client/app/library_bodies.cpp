#include "client/app/library_bodies.h"

#include <utility>

#include "client/engine/targets.h"
#include "client/library/queue.h"
#include "client/library/snapshot.h"

namespace lt::app {
namespace {

Body& slot(Bodies& bodies, Command command) {
    return bodies[static_cast<std::size_t>(command)];
}

// A slug that can name a product folder: a safe relative path of one component.
bool usable_product_id(std::string_view slug) {
    return engine::is_safe_relative_path(slug) && slug.find('/') == std::string_view::npos;
}

}  // namespace

void wire_library_bodies(Bodies& bodies, AppHost& app, std::function<library::Library&()> library) {
    slot(bodies, Command::library_state) = [library](const CallArgs&) {
        return model::serialize_library_state(library::library_state(library()));
    };
    slot(bodies,
         Command::install_product) = [&app, library](const CallArgs& args) -> Result<std::string> {
        if (!usable_product_id(args.slug))
            return fail("bad_product", "invalid product id");
        library::Job job;
        job.slug = args.slug;
        job.reason = "install";
        library::enqueue_job(library(), std::move(job));
        library::emit_library(app, library());
        return "null";
    };
    slot(bodies, Command::cancel_download) = [&app, library](const CallArgs& args) {
        library::cancel_download(app, library(), args.slug);
        return Result<std::string>("null");
    };
}

std::vector<std::string> LibraryJobs::active_job_names() const {
    return library::active_job_names(library_);
}

}  // namespace lt::app
