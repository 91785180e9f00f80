#include "client/app/launcher.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "client/api/api_client.h"
#include "client/api/browser_signin.h"
#include "client/app/dispatch.h"
#include "client/app/quit_guard.h"
#include "client/app/shell_commands.h"
#include "client/config/app_config.h"
#include "client/config/desktop_context.h"
#include "client/links/links.h"
#include "client/logging/logger.h"
#include "client/updater/updater.h"
#include "core/check.h"
#include "core/clock.h"
#include "core/task_pool.h"
#include "desktop/app.h"
#include "desktop/plugins.h"
#include "platform/credentials.h"

namespace lt::app {
namespace {

constexpr std::string_view log_target = "client_lib";
constexpr std::string_view framework_target = "desktop";
constexpr std::size_t task_threads = 4;

// The framework's handle, known from setup on; commands, links and window events come after.
std::atomic<desktop::AppHandle*> running_app{nullptr};

desktop::AppHandle& app_handle() {
    desktop::AppHandle* app = running_app.load();
    LT_CHECK(app != nullptr, "the application was used before it was set up");
    return *app;
}

// The shell's view of the running application: the framework's handle and the task pool.
class ShellHandle final : public AppHandle,
                          public links::LinkHost,
                          public api::SignInShell,
                          public updater::UpdaterHost {
public:
    void spawn(std::function<void()> task) override { pool_.post(std::move(task)); }
    bool post_to_main(std::function<void()> fn) override {
        return app_handle().post_to_main(std::move(fn));
    }
    void show_main_window() override { app::show_main_window(app_handle()); }
    Result<void> emit_to_main(std::string_view event, std::string_view payload_json) override {
        app_handle().emit_to(main_window_label, event, std::string(payload_json));
        return {};
    }
    void emit_to_main(std::string_view event, const std::string& payload_json) override {
        app_handle().emit_to(main_window_label, event, payload_json);
    }
    Result<void> reveal_path(const std::filesystem::path& path) override {
        return desktop::Opener::reveal_path(path);
    }
    tl::expected<void, std::string> open_url(const std::string& url) override {
        if (auto opened = desktop::Opener::open_url(url); !opened)
            return tl::make_unexpected(opened.error().message);
        return {};
    }
    void exit(int code) override { app_handle().exit(code); }
    void emit(std::string_view event, std::string payload_json) override {
        app_handle().emit(event, std::move(payload_json));
    }
    void restart() override;
    void sign_in_from_link(std::string code, std::string state) override;
    links::PendingLink& pending_link() override { return app_handle().state<links::PendingLink>(); }

private:
    TaskPool pool_{task_threads};
};

// Where commands find their state objects: the framework's registry.
class RegistryContext final : public DispatchContext {
public:
    explicit RegistryContext(ShellHandle& shell) : shell_(shell) {}

    bool has_state(Arg arg, Command command) const override {
        const desktop::AppHandle& app = app_handle();
        switch (arg) {
            case Arg::api:
                return app.try_state<api::ApiClient>() != nullptr;
            case Arg::pending:
                if (command == Command::take_pending_link)
                    return app.try_state<links::PendingLink>() != nullptr;
                if (command == Command::pending_update)
                    return app.try_state<updater::PendingUpdate>() != nullptr;
                return app.try_state<api::BrowserSignIn>() != nullptr;
            case Arg::library:
                return false;  // the library is not part of this build
            default:
                return true;
        }
    }
    void spawn(std::function<void()> task) override { shell_.spawn(std::move(task)); }

private:
    ShellHandle& shell_;
};

// What the shell keeps for the life of the process; made once, never destroyed.
struct Shell {
    ShellHandle handle;
    std::unique_ptr<platform::CredentialStore> credentials = platform::make_secret_service_store();
    // Woken when a sign-in finishes; the library's update check waits on it once the library is
    // part of the build.
    Notify update_check;
    // The library is not part of this build: no job is ever busy. Once it is, this looks it up
    // in the registry (it implements ActiveJobs).
    QuitGuard guard{handle, [] { return static_cast<const ActiveJobs*>(nullptr); }};
    RegistryContext context{handle};
    std::unique_ptr<Dispatcher> dispatcher;
    // How this process was started, to start it again after an update.
    updater::LaunchCommand launch;
    std::unique_ptr<updater::UpdaterContext> updates;
    std::jthread update_task;
};

// Set only by test programs: a feed on 127.0.0.1 and the key of a throwaway pair.
std::optional<std::pair<std::string, std::string>>& test_feed() {
    static std::optional<std::pair<std::string, std::string>> feed;
    return feed;
}

Shell& shell() {
    static Shell* const instance = new Shell;
    return *instance;
}

void ShellHandle::sign_in_from_link(std::string code, std::string state) {
    desktop::AppHandle& app = app_handle();
    Shell& s = shell();
    start_sign_in_from_link(
        *this, *this,
        api::SignInContext{app.state<api::ApiClient>(), *s.credentials, s.update_check},
        app.state<api::BrowserSignIn>(), std::move(code), std::move(state));
}

void ShellHandle::restart() {
    auto started = updater::exec_launcher(shell().launch);
    LT_LOG_ERROR(log_target, "couldn't start the launcher again: {}", started.error().message);
}

void start_self_update(desktop::AppHandle& app) {
    Shell& s = shell();
    const config::AppConfig config = config::make_app_config();
    updater::UpdaterSettings settings;
    settings.endpoint = config.updater_endpoints.front();
    settings.pubkey = config.updater_pubkey;
    settings.current_version = app.version();
    settings.user_agent = "loomtide/" + app.version();
    if (const auto& feed = test_feed()) {
        settings.endpoint = feed->first;
        settings.pubkey = feed->second;
        settings.allow_loopback_http = true;
    }
    s.updates = std::make_unique<updater::UpdaterContext>(updater::UpdaterContext{
        s.handle, app.state<updater::UpdateStatus>(), app.state<updater::PendingUpdate>(),
        std::move(settings), s.launch.program.parent_path()});
    s.update_task = updater::start_updater(
        *s.updates, std::getenv(std::string(updater::switch_variable).c_str()));
}

// The operating system and the architecture as the start line names them.
std::pair<std::string, std::string> system_description() {
    struct utsname name {};
    std::string machine = ::uname(&name) == 0 ? name.machine : "unknown";
    return {"linux", machine};
}

logging::Level log_level(desktop::LogLevel level) {
    switch (level) {
        case desktop::LogLevel::error:
            return logging::Level::error;
        case desktop::LogLevel::warn:
            return logging::Level::warn;
        case desktop::LogLevel::info:
            return logging::Level::info;
        case desktop::LogLevel::debug:
            break;
    }
    return logging::Level::debug;
}

void register_deep_links(desktop::AppHandle& app) {
    ShellHandle& host = shell().handle;
    app.listen("deep-link://new-url",
               [&host](const std::string& payload) { links::on_deep_link_urls(host, payload); });
    if (auto* deep_link = app.try_state<desktop::DeepLink>())
        if (auto launch = deep_link->get_current())
            links::handle_launch_links(host, *launch);
}

Result<void> setup(desktop::AppHandle& app) {
    running_app.store(&app);
    LT_ASSIGN_OR_RETURN(std::filesystem::path log_dir, app.log_dir());
    if (auto opened = logging::init_log_file(log_dir); !opened)
        LT_LOG_WARN(log_target, "couldn't open the log file in {}: {}", log_dir.string(),
                    opened.error().message);
    const auto& api = app.state<api::ApiClient>();
    auto [os, arch] = system_description();
    LT_LOG_INFO(log_target, "{} starting",
                fmt::format("Loomtide {} ({}) on {} ({})", app.version(), "release", os, arch));
    LT_LOG_INFO(log_target, "API server {}, account site {}", api.api_url, api.account_url);
    LT_ASSIGN_OR_RETURN(std::filesystem::path data_dir, app.data_dir());
    (void)data_dir;  // holds the library's stores once the library is part of the build
    start_self_update(app);
    show_main_window(app);
    register_deep_links(app);
    return {};
}

void on_run_event(desktop::AppHandle&, desktop::RunEvent& event) {
    if (event.kind == desktop::RunEvent::Kind::exit_requested &&
        shell().guard.refuse_exit(event.exit_code.has_value()))
        event.prevent_exit();
}

void on_window_event(desktop::Window& window, desktop::WindowEvent& event) {
    if (event.kind == desktop::WindowEvent::Kind::close_requested &&
        shell().guard.refuse_close(window.label()))
        event.prevent_close();
}

void on_second_instance(desktop::AppHandle& app, const desktop::SecondLaunch& launch) {
    if (auto* deep_link = app.try_state<desktop::DeepLink>())
        deep_link->handle_cli_arguments(app, launch.args);
    show_main_window(app);
}

Bodies wired_bodies(desktop::AppHandle& app) {
    Shell& s = shell();
    Bodies bodies;
    wire_shell_bodies(bodies, s.handle, s.guard, app.state<links::PendingLink>());
    wire_account_bodies(bodies, s.handle, app.state<api::ApiClient>(),
                        app.state<api::BrowserSignIn>());
    if (s.updates)
        wire_update_bodies(bodies, s.guard, *s.updates);
    return bodies;
}

}  // namespace

desktop::WindowOptions main_window_options() {
    desktop::WindowOptions o;
    o.label = std::string(main_window_label);
    o.page = "index.html";
    o.title = "Loomtide";
    o.width = 1200;
    o.height = 800;
    o.min_width = 960;
    o.min_height = 640;
    o.theme = desktop::Theme::dark;
    o.background = desktop::Rgba{0x17, 0x17, 0x17, 0xFF};
    return o;
}

void show_main_window(desktop::AppHandle& app) {
    if (desktop::Window* window = app.window(main_window_label)) {
        window->unminimize();
        window->show();
        window->set_focus();
        return;
    }
    if (auto created = app.create_window(main_window_options()); !created)
        LT_LOG_ERROR(log_target, "failed to open the main window: {}", created.error().message);
}

void use_update_feed_for_tests(std::string endpoint, std::string pubkey) {
    test_feed() = std::pair{std::move(endpoint), std::move(pubkey)};
}

void run(int argc, char** argv) {
    logging::init_logger();
    shell().launch = updater::LaunchCommand::of_this_process(argc, argv);

    desktop::Builder builder;
    builder.plugin(std::make_shared<desktop::SingleInstance>(on_second_instance));
    builder.plugin(
        std::make_shared<desktop::DeepLink>(config::make_app_config().deep_link_schemes));
    builder.plugin(std::make_shared<desktop::Opener>());
    builder.plugin(std::make_shared<desktop::Clipboard>());
    builder.manage_shared(std::make_shared<api::ApiClient>(api::api_client_from_env()));
    builder.manage_shared(std::make_shared<links::PendingLink>());
    builder.manage_shared(
        std::make_shared<updater::UpdateStatus>(updater::initial_update_status()));
    builder.manage_shared(std::make_shared<updater::PendingUpdate>());
    builder.manage_shared(std::make_shared<api::BrowserSignIn>());
    builder.setup(setup);
    builder.invoke_handler([](desktop::AppHandle& app, desktop::Invoke& call) {
        Shell& s = shell();
        if (!s.dispatcher)
            s.dispatcher = std::make_unique<Dispatcher>(s.context, wired_bodies(app));
        std::shared_ptr<desktop::Responder> responder = call.responder;
        return s.dispatcher->invoke_handler(
            call.command, call.args, [responder](bool ok, std::string json) {
                ok ? responder->resolve(std::move(json)) : responder->reject(std::move(json));
            });
    });
    builder.on_window_event(on_window_event);
    const desktop::LogSink sink = [](desktop::LogLevel level, std::string_view target,
                                     std::string_view text) {
        logging::log_record(log_level(level), target.empty() ? framework_target : target, text);
    };
    builder.log_sink(sink);

    auto context = std::make_shared<const config::AppContext>(
        config::build_app_context_on_thread(config::embedded_assets()));
    auto app = builder.build(config::desktop_context(context, sink), argc, argv);
    if (!app)
        die(fmt::format("error while building the application: {}", app.error().message));
    (*app)->run(on_run_event);
    die("the event loop returned");
}

}  // namespace lt::app
