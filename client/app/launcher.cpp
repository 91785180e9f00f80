#include "client/app/launcher.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "client/actions/account.h"
#include "client/actions/start_installed.h"
#include "client/api/api_client.h"
#include "client/api/browser_signin.h"
#include "client/app/command_table.h"
#include "client/app/desktop_host.h"
#include "client/app/dispatch.h"
#include "client/app/first_screen.h"
#include "client/app/log_targets.h"
#include "client/app/main_window.h"
#include "client/app/quit_guard.h"
#include "client/config/app_config.h"
#include "client/config/desktop_context.h"
#include "client/diagnostics/copy.h"
#include "client/diagnostics/library_facts.h"
#include "client/engine/install_locations.h"
#include "client/http/chunk_fetcher.h"
#include "client/library/detection.h"
#include "client/library/queue.h"
#include "client/library/reconcile.h"
#include "client/library/runner.h"
#include "client/library/snapshot.h"
#include "client/library/update_check.h"
#include "client/links/links.h"
#include "client/logging/logger.h"
#include "client/updater/updater.h"
#include "core/app_host.h"
#include "core/check.h"
#include "core/clock.h"
#include "core/fs.h"
#include "desktop/app.h"
#include "desktop/plugins.h"
#include "platform/credentials.h"
#include "platform/os_name.h"

namespace lt::app {

namespace {

// Set only by test programs: a feed on 127.0.0.1 and the key of a throwaway pair.
std::optional<std::pair<std::string, std::string>>& test_feed() {
    static std::optional<std::pair<std::string, std::string>> feed;
    return feed;
}

updater::UpdaterSettings update_settings() {
    const config::AppConfig config = config::make_app_config();
    updater::UpdaterSettings settings;
    settings.endpoint = config.updater_endpoints.front();
    settings.pubkey = config.updater_pubkey;
    settings.current_version = config.version;
    settings.user_agent = "loomtide/" + config.version;
    if (const auto& feed = test_feed()) {
        settings.endpoint = feed->first;
        settings.pubkey = feed->second;
        settings.allow_loopback_http = true;
    }
    return settings;
}

// Where the launcher's own installer is written before the temporary folder: a folder of the
// launcher's own, in its data folder.
std::vector<std::filesystem::path> own_installer_folders() {
    std::vector<std::filesystem::path> folders;
    if (auto data = desktop::app_data_dir(config::make_app_config().identifier))
        folders.push_back(*data / "updates");
    return folders;
}

// Everything the launcher keeps for the life of the process, made once in run() in dependency
// order and never destroyed (the process ends with _exit). The callbacks reach it by reference.
struct Launcher {
    Launcher(int argc, char** argv) : launch(updater::LaunchCommand::of_this_process(argc, argv)) {
        // Quitting to restart into the update: a failed install leaves the launcher running and
        // says why.
        guard.set_restart([this] {
            if (auto restarted = updater::restart_to_update(updates); !restarted)
                library::emit_notice(host, restarted.error().message);
        });
        updates.own_folders = own_installer_folders();
    }

    // How this process was started, to start it again after an update.
    updater::LaunchCommand launch;
    std::shared_ptr<desktop::DeepLink> deep_link =
        std::make_shared<desktop::DeepLink>(config::make_app_config().deep_link_schemes);
    std::shared_ptr<desktop::Clipboard> clipboard = std::make_shared<desktop::Clipboard>();
    std::shared_ptr<desktop::SingleInstance> single_instance;
    DesktopHost host{clipboard};

    api::ApiClient api = api::api_client_from_env();
    http::HttpChunkFetcher chunk_fetcher{api.http};
    std::unique_ptr<platform::CredentialStore> credentials = platform::make_secret_service_store();
    FirstScreen first_screen;
    api::BrowserSignIn sign_in;
    links::PendingLink pending_link;
    // The update check's wake: a finished sign-in notifies it, and the library opens on it.
    Notify update_check;
    // Opened in setup, once the data folder is known; the library commands wait for it.
    std::unique_ptr<library::Library> library;
    std::unique_ptr<LibraryJobs> library_jobs;
    // What the library's work reaches, made in setup once the library is open; everything below
    // that works on the library is made from it there.
    std::optional<library::Services> library_services;
    // Serves refresh_detected for the library.
    std::unique_ptr<library::DetectionExecutor> detection;
    std::optional<library::RunnerServices> job_services;
    // Jobs run through job_services unless a test program injects `runner`.
    JobRunner runner;
    std::optional<library::QueueServices> queue_services;
    std::jthread queue_loop;
    std::optional<library::UpdateCheckServices> update_check_services;
    std::jthread update_check_loop;
    QuitGuard guard{host, [this]() -> const ActiveJobs* { return library_jobs.get(); }};
    links::LinkServices links{host, pending_link, [this](links::SignInLink link) {
                                  actions::start_sign_in_from_link(
                                      host, account, std::move(link.code), std::move(link.state));
                              }};
    updater::UpdateStatus update_status{updater::initial_update_status()};
    updater::PendingUpdate pending_update;
    updater::UpdaterServices updates{
        host,
        update_status,
        pending_update,
        update_settings(),
        launch.program.parent_path(),
        [this](const std::optional<std::string>& failed) { restart(failed); }};
    // Started by setup unless the environment switches the self-update off; never stopped.
    std::jthread update_task;
    actions::AccountServices account{{api, *credentials, update_check}, sign_in, [this] {
                                         if (library)
                                             actions::forget_account(host, *library);
                                     }};
    diagnostics::DiagnosticsSources report_sources{
        api, *credentials, [this] { return update_status.get(); },
        diagnostics::build_description(config::make_app_config().version, platform::os_long_name(),
                                       api.api_url, api.account_url),
        [this](diagnostics::Diagnostics& facts) {
            if (library)
                diagnostics::add_library_facts(facts, *library);
        }};
    // The library's services are set in setup, once it is open.
    CommandServices commands{host,    guard,          api,    *credentials, sign_in, pending_link,
                             account, report_sources, updates};
    Dispatcher dispatcher{commands};

private:
    void restart(const std::optional<std::string>& failed_update) {
        auto started = updater::exec_launcher(launch, failed_update);
        LT_LOG_ERROR(log_target, "couldn't start the launcher again: {}", started.error().message);
    }
};

// The log folder is in the application's state folder: both are checked, so nobody else can
// put a link in place of either.
Result<void> open_log(const std::filesystem::path& log_dir) {
    LT_TRY(make_own_folder(log_dir.parent_path(), "state folder", "XDG_STATE_HOME"));
    return logging::init_log_file(log_dir);
}

Result<void> setup(Launcher& launcher, desktop::AppHandle& app) {
    LT_ASSIGN_OR_RETURN(std::filesystem::path log_dir, app.log_dir());
    if (auto opened = open_log(log_dir); !opened)
        LT_LOG_WARN(log_target, "couldn't open the log file in {}: {}", log_dir.string(),
                    opened.error().message);
    LT_LOG_INFO(log_target, "{} starting",
                diagnostics::build_description(app.version(), platform::os_long_name(),
                                               launcher.api.api_url, launcher.api.account_url)
                    .text());
    LT_LOG_INFO(log_target, "API server {}, account site {}", launcher.api.api_url,
                launcher.api.account_url);
    for (const std::string& note : launcher.single_instance->notes())
        LT_LOG_WARN(log_target, "{}", note);
    // The page starts loading first, while the library opens, and before any thread of ours
    // runs: the window's start takes back what the environment held for it. The page's calls
    // wait for the event loop, so they find the library open.
    show_main_window(app);
    // Known long before the web process asks for the page, which then shows the sign-in form
    // before its script runs when no session is stored.
    launcher.first_screen.start(*launcher.credentials);
    LT_ASSIGN_OR_RETURN(std::filesystem::path data_dir, app.data_dir());
    launcher.library = library::open_library_store(data_dir, engine::init_install_locations(),
                                                   &launcher.update_check);
    launcher.library_services.emplace(
        library::Services{launcher.host, *launcher.library, launcher.api, *launcher.credentials,
                          [&launcher] { library::refresh_detected(*launcher.library); }});
    const library::Services& services = *launcher.library_services;
    launcher.library_jobs = std::make_unique<LibraryJobs>(*launcher.library);
    launcher.detection = std::make_unique<library::DetectionExecutor>(services);
    launcher.job_services.emplace(library::RunnerServices{services, launcher.chunk_fetcher});
    launcher.queue_services.emplace(
        library::queue_services(*launcher.job_services, [&launcher](std::string_view slug) {
            return actions::launch_installed(launcher.host, *launcher.library, slug);
        }));
    if (launcher.runner)
        launcher.queue_services->run_job = [&launcher](const library::Job& job,
                                                       std::stop_token stop) {
            return launcher.runner(launcher.host, *launcher.library, job, std::move(stop));
        };
    launcher.queue_loop = std::jthread([&launcher](std::stop_token stop) {
        // What a crash or a killed helper left half way, before the first job.
        library::recover_after_restart(*launcher.library);
        library::emit_library(launcher.host, *launcher.library);
        library::run_job_queue(*launcher.library, *launcher.queue_services, stop);
    });
    launcher.update_check_services.emplace(library::UpdateCheckServices{services});
    launcher.update_check_loop = library::start_update_check(*launcher.update_check_services);
    launcher.commands.library = &services;
    launcher.update_task = updater::start_updater(
        launcher.updates, std::getenv(std::string(updater::switch_variable).c_str()));
    app.listen("deep-link://new-url", [&launcher](const std::string& payload) {
        links::on_deep_link_urls(launcher.links, payload);
    });
    if (auto launch = launcher.deep_link->get_current())
        links::handle_launch_links(launcher.links, *launch);
    return {};
}

// The launcher can't start (its data folder is another user's, say): the reason goes to the log
// and to a window, not to a terminal the user never sees. The message names what to do.
[[noreturn]] void start_failed(const std::string& why) {
    const config::AppConfig config = config::make_app_config();
    if (auto dir = desktop::app_log_dir(config.identifier))
        (void)open_log(*dir);
    LT_LOG_ERROR(log_target, "Loomtide can't start: {}", why);
    desktop::show_start_failure("Loomtide can't start", why);
    die(fmt::format("error while building the application: {}", why));
}

}  // namespace

void use_update_feed_for_tests(std::string endpoint, std::string pubkey) {
    test_feed() = std::pair{std::move(endpoint), std::move(pubkey)};
}

void run(int argc, char** argv, JobRunner runner) {
    logging::init_logger();
    // Before any thread of ours runs: taking it out of the environment is not thread-safe.
    std::optional<std::string> failed_update = updater::take_failed_update();
    Launcher launcher(argc, argv);
    launcher.updates.failed_update = std::move(failed_update);
    launcher.runner = std::move(runner);

    desktop::Builder builder;
    launcher.single_instance = std::make_shared<desktop::SingleInstance>(
        [&launcher](desktop::AppHandle& app, const desktop::SecondLaunch& launch) {
            launcher.deep_link->handle_cli_arguments(app, launch.args);
            show_main_window(app);
        });
    builder.plugin(launcher.single_instance);
    builder.plugin(launcher.deep_link);
    builder.plugin(std::make_shared<desktop::Opener>());
    builder.plugin(launcher.clipboard);
    builder.setup([&launcher](desktop::AppHandle& app) { return setup(launcher, app); });
    builder.invoke_handler([&launcher](desktop::AppHandle&, desktop::Invoke& call) {
        std::shared_ptr<desktop::Responder> responder = call.responder;
        return launcher.dispatcher.invoke_handler(
            call.command, std::move(call.args), [responder](bool ok, std::string json) {
                ok ? responder->resolve(std::move(json)) : responder->reject(std::move(json));
            });
    });
    builder.on_window_event([&launcher](desktop::Window& window, desktop::WindowEvent& event) {
        if (event.kind == desktop::WindowEvent::Kind::close_requested &&
            launcher.guard.refuse_close(window.label()))
            event.prevent_close();
    });

    auto context = std::make_shared<const config::AppContext>(
        config::build_app_context_on_thread(config::embedded_assets()));
    desktop::Context desktop_context = config::desktop_context(context);
    desktop_context.assets = [assets = std::move(desktop_context.assets),
                              &launcher](std::string_view path) -> Result<desktop::Asset> {
        LT_ASSIGN_OR_RETURN(desktop::Asset asset, assets(path));
        // The credential store answers in milliseconds; one slower than this leaves the page
        // to ask, as it does when a session is stored.
        if (asset.content_type == "text/html")
            asset.bytes =
                launcher.first_screen.page(std::move(asset.bytes), std::chrono::milliseconds(300));
        return asset;
    };
    auto app = builder.build(std::move(desktop_context), argc, argv);
    if (!app)
        start_failed(app.error().message);
    launcher.host.attach(**app);
    (*app)->run([&launcher](desktop::AppHandle&, desktop::RunEvent& event) {
        if (event.kind == desktop::RunEvent::Kind::exit_requested &&
            launcher.guard.refuse_exit(event.exit_code.has_value()))
            event.prevent_exit();
    });
    die("the event loop returned");
}

}  // namespace lt::app
