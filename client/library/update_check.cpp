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

bool app_is_open(const Library& library, const model::InstalledProduct& record) {
    std::optional<std::filesystem::path> program = resolve_launch_path(library, record);
    return program && program_running_now(library, *program);
}

// The running-DAW test asked once per pass: the first answer stands for every later plug-in.
class DawAnswer {
public:
    explicit DawAnswer(const Library& library) : library_(library) {}

    const std::optional<std::string>& get() {
        if (!asked_) {
            asked_ = true;
            answer_ = daw_running_now(library_);
        }
        return answer_;
    }

private:
    const Library& library_;
    bool asked_ = false;
    std::optional<std::string> answer_;
};

// Whether `version` comes before `installed`; versions that don't read as semantic versions
// can't be compared and never count as older.
bool is_older(std::string_view version, std::string_view installed) {
    auto a = SemVer::parse(version);
    auto b = SemVer::parse(installed);
    return a && b && *a < *b;
}

// Decides for one product of the list and queues its update when it may run now.
void consider(UpdateCheckServices& services, const model::Product& product, DawAnswer& daw,
              std::uint64_t generation) {
    Library& library = services.library;
    std::optional<model::InstalledProduct> installed = library.installed().get(product.slug);
    if (!installed)
        return;
    const model::Channel channel =
        prefs_for(library, product.slug).channel.value_or(model::Channel::stable);
    auto head = std::find_if(product.channels.begin(), product.channels.end(),
                             [&](const model::ChannelBuild& b) { return b.channel == channel; });
    if (head == product.channels.end() || !product.owned || head->build_id == installed->build_id)
        return;
    // A server that rolled the channel back never takes an installed product back with it
    // unattended; the user can still choose that build on the product page. A channel the
    // user switched to is theirs: its head is what they asked for, older or not.
    if (installed->channel == channel && is_older(head->version, installed->version)) {
        LT_LOG_INFO(log_target, "{}: auto-update leaves it: the {} build {} is older than {}",
                    product.slug, json::spelling(channel), head->version, installed->version);
        return;
    }

    if (product.kind == model::Kind::app) {
        if (app_is_open(library, *installed)) {
            LT_LOG_INFO(log_target, "{}: auto-update waits: it's open", product.slug);
            return;
        }
    } else if (const std::optional<std::string>& name = daw.get()) {
        LT_LOG_INFO(log_target, "{}: auto-update waits: {} is running", product.slug, *name);
        return;
    }
    if (!library.locations.install_root && needs_permission(product, *head, *installed)) {
        LT_LOG_INFO(log_target,
                    "{}: auto-update waits: it would ask for permission; it's in Updates",
                    product.slug);
        return;
    }
    // No job of the previous account once it signed out.
    Job job;
    job.slug = product.slug;
    job.reason = JobReason::auto_update;
    enqueue_job(library, std::move(job), generation);
}

// Makes `products` the catalogue unless the account signed out since `generation`; both under
// "catalog lock", which a sign-out takes after moving the generation on.
bool replace_catalogue_of(Library& library, std::uint64_t generation,
                          std::vector<model::Product> products) {
    return state_of(library).catalog.with([&](std::vector<model::Product>& catalog) {
        if (library.account_generation() != generation)
            return false;
        catalog.swap(products);
        return true;
    });
    // The old list is dropped here, outside the lock.
}

}  // namespace

bool needs_permission(const model::Product& product, const model::ChannelBuild& head,
                      const model::InstalledProduct& installed) {
    const std::optional<model::WindowsInstall>& layout =
        head.windows ? head.windows : product.windows;
    const std::vector<InstallTarget>& targets =
        installed.targets.empty() ? head.targets : installed.targets;
    const bool beyond_applications =
        std::any_of(targets.begin(), targets.end(),
                    [](InstallTarget t) { return t != InstallTarget::applications; });
    if (!layout)
        return beyond_applications;
    const bool per_user_app_dir =
        layout->app_dir && layout->app_dir->base == model::AppDirBase::local_app_data_programs;
    if (per_user_app_dir ? beyond_applications : !targets.empty())
        return true;
    if (!layout->shortcuts.empty() && layout->shell_context != model::ShellContext::current)
        return true;
    return layout->uninstall_entry && layout->uninstall_entry->hive == model::RegistryHive::hklm;
}

Result<std::optional<std::vector<model::Product>>> refresh_catalogue(
    Library& library, const api::ApiClient& client, platform::CredentialStore& credentials,
    std::uint64_t generation, std::string_view context,
    std::optional<std::chrono::milliseconds> time_limit, std::stop_token stop) {
    using Answer = std::optional<std::vector<model::Product>>;
    auto products = api::decode_body<std::vector<model::Product>>(
        api::release_get(client, credentials, api::products_path(), client.limits.catalogue,
                         time_limit, stop),
        model::parse_product_list);
    if (library.account_generation() != generation)
        return Answer();
    if (!products)
        return fail(std::move(products.error()));
    log_catalogue_summary(library, context, *products);
    if (!replace_catalogue_of(library, generation, *products))
        return Answer();
    return Answer(std::move(*products));
}

PassEnd run_update_pass(UpdateCheckServices& services, std::stop_token stop) {
    Library& library = services.library;
    const std::uint64_t generation = library.account_generation();
    auto session = api::load_credentials(services.credentials);
    if (!session || !*session)
        return PassEnd::no_session;

    auto refreshed = refresh_catalogue(library, services.api, services.credentials, generation,
                                       "update check", services.catalogue_time_limit, stop);
    if (!refreshed) {
        const Error& error = refreshed.error();
        if (error.code == "unauthorized")
            session_ended(services.app);
        else if (error.code != "cancelled")
            LT_LOG_INFO(log_target, "update check: couldn't get the product list: {}",
                        api::to_text(error));
        return PassEnd::failed;
    }
    if (!*refreshed)
        return PassEnd::dropped;
    const std::vector<model::Product>& products = **refreshed;
    std::string list;
    if (auto written = model::serialize_product_list(list, products); written)
        services.app.emit("products", std::move(list));
    else
        LT_LOG_WARN(log_target, "couldn't send the product list: {}", written.error().message);
    if (services.start_detection)
        services.start_detection();

    if (auto_update_on(library.settings().get())) {
        DawAnswer daw(library);
        for (const model::Product& product : products) consider(services, product, daw, generation);
    }
    emit_library(services.app, library);
    return PassEnd::done;
}

void run_update_check(UpdateCheckServices& services, std::stop_token stop) {
    while (!stop.stop_requested()) {
        try {
            run_update_pass(services, stop);
        } catch (const std::exception& e) {
            LT_LOG_WARN(log_target, "update check: unexpected error: {}", e.what());
        }
        if (services.clock.wait_for(services.library.update_wake, update_check_period, stop) ==
            Wake::stopped)
            return;
    }
}

std::jthread start_update_check(UpdateCheckServices& services) {
    return std::jthread([&services](std::stop_token stop) { run_update_check(services, stop); });
}

void forget_account(AppHost& app, Library& library) {
    state_of(library).account_generation.fetch_add(1);
    replace_catalogue(library, {});
    clear_detection(library);
    // What the account asked for and hasn't started goes no further without it; the rows stay
    // for Retry after the next sign-in. A job under way meets the sign-out in its own time.
    std::vector<std::string> stopped = stop_queued_jobs(library, stopped_by_sign_out);
    if (stopped.empty())
        return;
    LT_LOG_INFO(log_target, "stopped the queued jobs of {}: you signed out",
                fmt::join(stopped, ", "));
    emit_library(app, library);
}

}  // namespace lt::library
