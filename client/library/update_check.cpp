/*
 * Runs one pass of the update check and the loop around it. A pass reads the account generation,
 * loads the stored session, refreshes the catalogue with that generation and sends "products". It
 * then starts a detection run and, with auto-update on, hands each product to `consider`. For each
 * product, `consider` reads the installed record and the channel preference, finds that channel's
 * head, and either queues an auto-update job or logs why the product waits. One `DawAnswer` is
 * shared by all products of a pass. The loop repeats passes, waiting on `update_wake` or the
 * period through the services' clock until stopped.
 */
#include "client/library/update_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "client/api/error.h"
#include "client/api/release.h"
#include "client/api/session.h"
#include "client/library/catalogue.h"
#include "client/library/library_internal.h"
#include "client/library/log_targets.h"
#include "client/library/queue.h"
#include "client/library/running.h"
#include "client/library/snapshot.h"
#include "core/log.h"
#include "core/semver.h"

namespace lt::library {

namespace {

using model::InstallTarget;

// Whether `version` comes before `installed`; versions that don't read as semantic versions
// can't be compared and never count as older.
bool is_older(std::string_view version, std::string_view installed) {
    // Both sides must parse. For example, "2.0.0" against "2.1.0" is older, but "2.0.0" against
    // "nightly" is not, because the second parse fails.
    auto a = SemVer::parse(version);
    auto b = SemVer::parse(installed);
    return a && b && *a < *b;
}

// Decides for one product of the list and queues its update when it may run now.
void consider(UpdateCheckServices& services, const model::Product& product, DawAnswer& daw,
              std::uint64_t generation) {
    Library& library = services.library;
    // The catalogue can list products that aren't installed; those end here without a log line.
    std::optional<model::InstalledProduct> installed = library.installed().get(product.slug);
    if (!installed)
        return;
    // With no stored channel preference the product follows stable.
    const model::Channel channel =
        prefs_for(library, product.slug).channel.value_or(model::Channel::stable);
    auto head = std::find_if(product.channels.begin(), product.channels.end(),
                             [&](const model::ChannelBuild& b) { return b.channel == channel; });
    // These three cases end silently: the product lists no build for that channel, the account
    // doesn't own it, or the installed build already is the head.
    if (head == product.channels.end() || !product.owned || head->build_id == installed->build_id)
        return;
    // A server that rolled the channel back never takes an installed product back with it
    // unattended; the user can still choose that build on the product page. A channel the
    // user switched to is theirs: its head is what they asked for, older or not.
    if (installed->channel == channel && is_older(head->version, installed->version)) {
        // For example, an installed stable 2.1.0 with a stable head of 2.0.0 is logged here and
        // not queued.
        LT_LOG_INFO(log_target, "{}: auto-update leaves it: the {} build {} is older than {}",
                    product.slug, json::spelling(channel), head->version, installed->version);
        return;
    }

    // `installed` points into the local optional above, so `changed` must not be kept past this
    // call.
    const ChangedProduct changed{
        .slug = product.slug, .name = product.name, .kind = product.kind, .installed = &*installed};
    // The same `daw` is passed for every product of the pass, and its `running` field is read
    // below after `in_use` returns.
    if (std::optional<Error> busy = in_use(library, changed, errors::Change::update, &daw)) {
        // Any busy answer other than the app itself being open is logged as a running DAW, with an
        // empty name if `daw.running` is unset.
        if (busy->code == errors::app_running_code)
            LT_LOG_INFO(log_target, "{}: auto-update waits: it's open", product.slug);
        else
            LT_LOG_INFO(log_target, "{}: auto-update waits: {} is running", product.slug,
                        daw.running.value_or(""));
        return;
    }
    // With an install-root override, permission is never checked here, so the update is queued
    // whatever its layout.
    if (!library.locations.install_root && needs_permission(product, *head, *installed)) {
        LT_LOG_INFO(log_target,
                    "{}: auto-update waits: it would ask for permission; it's in Updates",
                    product.slug);
        return;
    }
    // No job of the previous account once it signed out.
    Job job;
    job.slug = product.slug;
    job.kind.reason = JobReason::auto_update;
    // The generation is the one read at the start of the pass, not the current one.
    enqueue_job(library, std::move(job), generation);
}

}  // namespace

bool needs_permission(const model::Product& product, const model::ChannelBuild& head,
                      const model::InstalledProduct& installed) {
    // A layout on the head replaces the product's; the installed targets replace the head's unless
    // they are empty.
    const std::optional<model::WindowsInstall>& layout =
        head.windows ? head.windows : product.windows;
    const std::vector<InstallTarget>& targets =
        installed.targets.empty() ? head.targets : installed.targets;
    const bool beyond_applications =
        std::any_of(targets.begin(), targets.end(),
                    [](InstallTarget t) { return t != InstallTarget::applications; });
    // Without a Windows layout only the targets decide. ["applications"] gives false,
    // ["applications", "vst3"] gives true, and no targets gives false.
    if (!layout)
        return beyond_applications;
    const bool per_user_app_dir =
        layout->app_dir && layout->app_dir->base == model::AppDirBase::local_app_data_programs;
    // A per-user app folder asks only for targets beyond applications; any other folder, or none,
    // asks as soon as there is any target.
    if (per_user_app_dir ? beyond_applications : !targets.empty())
        return true;
    if (!layout->shortcuts.empty() && layout->shell_context != model::ShellContext::current)
        return true;
    return layout->uninstall_entry && layout->uninstall_entry->hive == model::RegistryHive::hklm;
}

// The generation is taken before the request, so an answer that arrives after the account changed
// can be recognised and dropped.
PassEnd run_update_pass(UpdateCheckServices& services, std::stop_token stop) {
    Library& library = services.library;
    const std::uint64_t generation = library.account_generation();
    auto session = api::load_credentials(services.credentials);
    // A failed read of the store and a store with no session both end here, before any request is
    // sent.
    if (!session || !*session)
        return PassEnd::no_session;

    auto refreshed = refresh_catalogue(library, services.api, services.credentials, generation,
                                       "update check", services.catalogue_time_limit, stop);
    if (!refreshed) {
        const Error& error = refreshed.error();
        // A rejected session signs the app out, and a cancellation from `stop` ends the pass
        // silently. Every other error is logged, and the catalogue is left as it was.
        if (error.code == "unauthorized")
            session_ended(services.app);
        else if (error.code != "cancelled")
            LT_LOG_INFO(log_target, "update check: couldn't get the product list: {}",
                        api::to_text(error));
        return PassEnd::failed;
    }
    // An empty inner value means the account changed while the request ran.
    if (!*refreshed)
        return PassEnd::dropped;
    const std::vector<model::Product>& products = **refreshed;
    std::string list;
    // A serialising failure only skips the "products" event; detection and auto-update still run.
    if (auto written = model::serialize_product_list(list, products); written)
        services.app.emit("products", std::move(list));
    else
        LT_LOG_WARN(log_target, "couldn't send the product list: {}", written.error().message);
    if (services.start_detection)
        services.start_detection();

    // Settings are read on every pass, so switching auto-update on takes effect at the next pass
    // or wake.
    if (auto_update_on(library.settings().get())) {
        DawAnswer daw;
        for (const model::Product& product : products) consider(services, product, daw, generation);
    }
    // "library" is sent after every completed pass, whether or not anything was queued.
    emit_library(services.app, library);
    return PassEnd::done;
}

void run_update_check(UpdateCheckServices& services, std::stop_token stop) {
    while (!stop.stop_requested()) {
        try {
            // The pass's result is not used: every ending leads to the same wait.
            run_update_pass(services, stop);
        } catch (const std::exception& e) {
            // An exception ends only this pass; the loop goes on to wait and pass again.
            LT_LOG_WARN(log_target, "update check: unexpected error: {}", e.what());
        }
        // The wait ends on a notify of `update_wake`, at the end of the period, or on stop, and
        // only the stop ends the loop.
        if (services.clock.wait_for(services.library.update_wake, update_check_period, stop) ==
            Wake::stopped)
            return;
    }
}

std::jthread start_update_check(UpdateCheckServices& services) {
    // The lambda captures `services` by reference, so the services must outlive the returned
    // thread; destroying the thread requests stop and joins it.
    return std::jthread([&services](std::stop_token stop) { run_update_check(services, stop); });
}

}  // namespace lt::library
