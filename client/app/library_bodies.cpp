/*
 * Fills the dispatcher's per-command table with lambdas that turn front-end call arguments into
 * library actions and turn each action's outcome into the JSON text of the answer. Most bodies
 * build a fresh ActionContext on every call, from the host, the library getter and the detection
 * starter, then pass on the slug and other arguments. library_state instead serializes a snapshot
 * of the library, and cancel_download hands the host and library over directly. LibraryJobs lets
 * the quit guard ask the library's queue which jobs are active.
 */
#include "client/app/library_bodies.h"

#include <utility>

#include "client/library/actions.h"
#include "client/library/queue.h"
#include "client/library/snapshot.h"

namespace lt::app {
namespace {

// The table is indexed by the command's enum value, so every Command must map to an index inside
// Bodies.
Body& slot(Bodies& bodies, Command command) {
    return bodies[static_cast<std::size_t>(command)];
}

// A library command answers null on success.
Result<std::string> answer(Result<void> done) {
    // The action's own error record passes through unchanged, so the front-end sees codes such as
    // bad_product or not_installed.
    if (!done)
        return fail(std::move(done.error()));
    // Success answers the JSON literal null, which the front-end receives as "ok null".
    return std::string("null");
}

}  // namespace

void wire_library_bodies(Bodies& bodies, AppHost& app, std::function<library::Library&()> library,
                         std::function<void()> start_detection) {
    // The library is only reachable once setup opened it, so each call makes its context.
    auto context = [&app, library, start_detection] {
        return library::ActionContext{app, library(), start_detection};
    };
    slot(bodies, Command::library_state) = [library](const CallArgs&) {
        return model::serialize_library_state(library::library_state(library()));
    };
    slot(bodies, Command::install_product) = [context](const CallArgs& args) {
        auto c = context();
        return answer(library::install_product(c, args.slug));
    };
    slot(bodies, Command::verify_product) = [context](const CallArgs& args) {
        auto c = context();
        return answer(library::verify_product(c, args.slug));
    };
    slot(bodies, Command::set_channel) = [context](const CallArgs& args) {
        auto c = context();
        // A call without a channel falls back to a value-initialised Channel.
        return answer(library::set_channel(c, args.slug, args.channel.value_or(model::Channel{})));
    };
    slot(bodies, Command::set_targets) = [context](const CallArgs& args) {
        auto c = context();
        return answer(library::set_targets(c, args.slug, args.targets));
    };
    slot(bodies, Command::set_desktop_shortcut) = [context](const CallArgs& args) {
        auto c = context();
        return answer(library::set_desktop_shortcut(c, args.slug, args.enabled));
    };
    slot(bodies, Command::set_auto_update) = [context](const CallArgs& args) {
        auto c = context();
        return answer(library::set_auto_update(c, args.enabled));
    };
    slot(bodies, Command::reveal_product) = [context](const CallArgs& args) {
        auto c = context();
        return answer(library::reveal_product(c, args.slug));
    };
    slot(bodies, Command::open_store_page) = [context](const CallArgs& args) {
        auto c = context();
        return answer(library::open_store_page(c, args.slug));
    };
    // No context is built here: the cancel takes the host and library directly and never reaches
    // start_detection.
    slot(bodies, Command::cancel_download) = [&app, library](const CallArgs& args) {
        return answer(library::cancel_download(app, library(), args.slug));
    };
}

// These names feed the quit guard; a queued install of tandrel makes the guard emit confirm-quit
// ["tandrel"].
std::vector<std::string> LibraryJobs::active_job_names() const {
    return library::active_job_names(library_);
}

}  // namespace lt::app
