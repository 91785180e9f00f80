/*
 * Implements launch_product. It checks the slug and the installed record, then chooses one of
 * three paths: start the installed copy, mark a pending job to launch when it ends, or ask the
 * release server for the chosen channel's install answer. When that answer names a different
 * build, it queues an update job that launches afterwards. launch_product logs each error once,
 * together with the slug.
 */
#include "client/actions/launch.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "client/actions/log_targets.h"
#include "client/actions/start_installed.h"
#include "client/api/error.h"
#include "client/api/release.h"
#include "client/library/errors.h"
#include "client/library/queue.h"
#include "client/library/snapshot.h"
#include "core/json/json.h"
#include "core/log.h"
#include "core/product_id.h"

namespace lt::actions {
namespace {

using model::LaunchOutcome;

// Every path that starts the application now goes through here, so launch_installed's errors come
// back unchanged.
Result<LaunchOutcome> start_installed(const LaunchServices& context, std::string_view slug) {
    LT_TRY(launch_installed(context.app, context.library, slug));
    return LaunchOutcome::started;
}

Result<LaunchOutcome> launch(const LaunchServices& context, std::string_view slug,
                             bool skip_update) {
    // The slug goes into a release-server path: nothing else may reach it.
    if (!is_product_id(slug))
        return fail(library::errors::bad_product());
    library::Library& library = context.library;
    std::optional<model::InstalledProduct> installed = library.installed().get(slug);
    if (!installed)
        return fail(library::errors::not_installed());
    if (installed->kind == model::Kind::plugin)
        return fail("not_launchable", "plug-ins open inside your DAW");
    // skip_update is checked before the pending-job check, so a queued job never holds it back.
    if (skip_update)
        return start_installed(context, slug);

    // When a job for the slug is already queued, the launch waits for it, and the server is not
    // asked.
    if (library::launch_after_pending_job(library, slug)) {
        LT_LOG_INFO(log_target_library, "{}: launch waits for the job in progress", slug);
        return LaunchOutcome::updating;
    }

    // The installed build's own channel doesn't count: the user's choice does.
    model::Channel channel =
        library::prefs_for(library, slug).channel.value_or(model::Channel::stable);
    Result<model::Install> answer = api::fetch_install_info(context.api, context.credentials, slug,
                                                            channel, context.check_timeout);
    // Any failed check, a timeout or being signed out included, falls back to starting the
    // installed copy rather than failing the launch.
    if (!answer) {
        LT_LOG_INFO(log_target_library,
                    "{}: couldn't check for updates before launch, starting the installed copy: {}",
                    slug, api::to_text(answer.error()));
        return start_installed(context, slug);
    }
    // Only build ids are compared; a different version text with the same build still starts at
    // once.
    if (answer->build_id == installed->build_id)
        return start_installed(context, slug);

    LT_LOG_INFO(log_target_library, "{}: launch found {} on {}; updating first", slug,
                answer->version, json::spelling(answer->channel));
    // The slug is marked before the job is queued, and the job carries the server's answer as its
    // install.
    library::launch_after_next_job(library, slug);
    library::Job job;
    job.slug = std::string(slug);
    job.install = std::move(*answer);
    job.kind.reason = library::JobReason::update_before_launch;
    library::enqueue_job(library, std::move(job));
    library::emit_library(context.app, library);
    return LaunchOutcome::updating;
}

}  // namespace

Result<LaunchOutcome> launch_product(const LaunchServices& context, std::string_view slug,
                                     bool skip_update) {
    Result<LaunchOutcome> outcome = launch(context, slug, skip_update);
    if (!outcome)
        api::log_command_failure(fmt::format("{}: launch", slug), outcome.error());
    return outcome;
}

}  // namespace lt::actions
