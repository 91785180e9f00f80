// The application's run loop: start-up of GTK and WebKit, the start event, posting work to the
// main thread, and the exit.

#include <dlfcn.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <thread>

#include "core/build_info.h"
#include "core/check.h"
#include "core/fs.h"
#include "core/log.h"
#include "desktop/gtk_app.h"
#include "desktop/plugins.h"

namespace lt::desktop {
namespace {

std::thread::id g_main_thread;

// Without a GPU, WebKit still opens an EGL display in this process to ask which render node its
// pages should draw on, and with it Mesa's software driver (about 30 MB). Naming a device of
// our own would skip the question, but that same first question is where WebKit starts to
// follow the desktop's settings (text scale, font rendering, reduced motion): pages would keep
// 100% text whatever the desktop says. So WebKit asks, and finds no EGL vendor: libglvnd reads
// its vendor list once, on the first EGL call, and this call is made while the list names none.
// The variable is gone again before anything starts, so the web processes, which do need EGL,
// find the system's vendors. A user's own setting of the variable stands; without libglvnd the
// variable means nothing and WebKit loads the driver, as with a GPU.
void keep_gl_drivers_out() {
    constexpr const char* vendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
    if (::getenv(vendors) != nullptr)
        return;
    void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (egl == nullptr)
        return;
    using GetDisplay = void* (*)(void*);
    auto get_display = reinterpret_cast<GetDisplay>(::dlsym(egl, "eglGetDisplay"));
    if (get_display != nullptr && ::setenv(vendors, "/dev/null", 0) == 0) {
        get_display(nullptr);  // EGL_DEFAULT_DISPLAY: loads the (empty) vendor list
        ::unsetenv(vendors);
    }
    // The library stays loaded: it keeps the list it read for WebKit's own calls.
}

}  // namespace

bool is_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

std::string_view framework_version() {
    return app_version;
}

namespace gtk {

using ApplicationInfo = GOwned<WebKitApplicationInfo, webkit_application_info_unref>;

void set_main_thread() {
    g_main_thread = std::this_thread::get_id();
}

bool GtkApp::post_to_main(std::function<void()> task) {
    std::scoped_lock lock(post_mutex_);
    if (loop_ended_)
        return false;
    posted_.push_back(std::move(task));
    if (!drain_scheduled_) {
        drain_scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain, this, nullptr);
    }
    return true;
}

void GtkApp::exit(int code) {
    if (!post_to_main([this, code] { request_exit(code); }))
        exit_process(code);
}

Result<std::filesystem::path> GtkApp::data_dir() const {
    return app_data_dir(ctx_.identifier);
}

Result<std::filesystem::path> GtkApp::log_dir() const {
    return app_log_dir(ctx_.identifier);
}

void GtkApp::run(RunEventHandler on_event) {
    run_events_ = std::move(on_event);
    g_idle_add_full(G_PRIORITY_HIGH, &GtkApp::start, this, nullptr);
    gtk_main();
    finish(0);
}

Result<void> GtkApp::init(std::vector<std::shared_ptr<Plugin>> plugins, SetupHook setup,
                          CommandHandler handler, WindowEventHandler window_events) {
    plugins_ = std::move(plugins);
    setup_ = std::move(setup);
    handler_ = std::move(handler);
    window_events_ = std::move(window_events);
    set_main_thread();
    set_start_environment();

    for (const auto& p : plugins_) LT_TRY(p->setup(*this, args_));

    if (!gtk_init_check(nullptr, nullptr))
        return fail("display", "cannot open the display");
    route_glib_log();

    LT_TRY(make_web_context());
    add_page_scripts();
    set_default_icon();
    if (automation_)
        allow_automation();
    return {};
}

// What the processes WebKit starts read as they start: set before any thread runs.
void GtkApp::set_start_environment() {
    // The page is a small interface that runs little script: the interpreter serves it well,
    // and the compilers' code, their buffers and the code they emit would cost the web process
    // about 12 MB at rest. Without a JIT it also holds no memory that is both writable and
    // executable. Read by the web process as it starts; set before any thread runs.
    start_environment_.set("JSC_useJIT", "false");
    // In the processes WebKit starts, glibc would raise its thresholds as they free large blocks
    // and then keep up to twice the largest as free heap: about 4 MB in the web process at rest.
    // Held at glibc's first values, the free top of the heap goes back to the system.
    start_environment_.set("GLIBC_TUNABLES", "glibc.malloc.trim_threshold=131072");

    // Without a GPU the pages paint on the CPU, yet GTK and WebKit would each start Mesa's
    // software GL in this process only to find nothing to accelerate: its driver and shader
    // compiler, about 30 MB and a tenth of a second before the first screen. WebDriver's views
    // keep compositing, and with it WebKit's defaults. Set before any thread runs.
    accelerate_ = has_gpu();
    if (!accelerate_ && !automation_) {
        start_environment_.set("GDK_GL", "disable");
        start_environment_.set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
        keep_gl_drivers_out();
    }
}

// The web context with its data folders, and the app:// and ipc:// schemes.
Result<void> GtkApp::make_web_context() {
    LT_ASSIGN_OR_RETURN(auto data, data_dir());
    std::string web_data = (data / "webview").string();
    // The view's cache goes where only this user can reach it: the cache folder when it is
    // this user's own, else beside its other data.
    std::string cache = (data / "webview-cache").string();
    if (const char* c = g_get_user_cache_dir()) {
        const std::filesystem::path own = std::filesystem::path(c) / ctx_.identifier;
        if (make_own_folder(own, "cache folder", "XDG_CACHE_HOME"))
            cache = (own / "webview").string();
    }
    GRef<WebKitWebsiteDataManager> manager{WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", web_data.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr))};
    context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_web_context_register_uri_scheme(context_.get(), "app", &GtkApp::on_app_scheme, this,
                                           nullptr);
    webkit_web_context_register_uri_scheme(context_.get(), "ipc", &GtkApp::on_ipc_scheme, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    return {};
}

void GtkApp::add_page_scripts() {
    content_.reset(webkit_user_content_manager_new());
    std::string scripts = bridge_script() + drag_script();
    for (const auto& p : plugins_) scripts += p->init_script();
    GOwned<WebKitUserScript, webkit_user_script_unref> script{
        webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)};
    webkit_user_content_manager_add_script(content_.get(), script.get());
}

void GtkApp::set_default_icon() {
    if (ctx_.default_icon && ctx_.default_icon->width > 0) {
        const Icon& icon = *ctx_.default_icon;
        GBytesPtr bytes{g_bytes_new(icon.rgba.data(), icon.rgba.size())};
        GRef<GdkPixbuf> pixbuf{gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         icon.width, icon.height, icon.width * 4)};
        gtk_window_set_default_icon(pixbuf.get());
    }
}

void GtkApp::allow_automation() {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(
        context_.get(), "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
            auto* app = static_cast<GtkApp*>(self);
            ApplicationInfo info{webkit_application_info_new()};
            webkit_application_info_set_name(info.get(), app->ctx_.product_name.c_str());
            webkit_application_info_set_version(info.get(), 0, 0, 0);
            webkit_automation_session_set_application_info(session, info.get());
            g_signal_connect(
                session, "create-web-view",
                G_CALLBACK(+[](WebKitAutomationSession*, gpointer owner) -> WebKitWebView* {
                    return static_cast<GtkApp*>(owner)->automation_view();
                }),
                app);
        }),
        this);
}

gboolean GtkApp::drain(gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::scoped_lock lock(app->post_mutex_);
        batch.swap(app->posted_);
        app->drain_scheduled_ = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
}

gboolean GtkApp::start(gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    if (app->setup_) {
        if (auto r = app->setup_(*app); !r) {
            std::string message =
                fmt::format("Failed to setup app: {}: {}", r.error().code, r.error().message);
            LT_LOG_ERROR(framework_log_target, "{}", message);
            die(message);
        }
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::ready;
    if (app->run_events_)
        app->run_events_(*app, ready);
    return G_SOURCE_REMOVE;
}

void GtkApp::request_exit(std::optional<int> code) {
    if (exiting_)
        return;
    RunEvent event;
    event.kind = RunEvent::Kind::exit_requested;
    event.exit_code = code;
    if (run_events_)
        run_events_(*this, event);
    if (event.prevented)
        return;
    finish(code.value_or(0));
}

void GtkApp::finish(int code) {
    exiting_ = true;
    {
        std::scoped_lock lock(post_mutex_);
        loop_ended_ = true;
    }
    // Closing the views lets the web processes end their pages (and write what the pages
    // stored) before the process goes.
    std::vector<GtkWindow*> open;
    for (auto& [label, w] : windows_)
        if (w->window_)
            open.push_back(w->window_);
    for (GtkWindow* w : open) gtk_widget_destroy(GTK_WIDGET(w));
    for (const auto& p : plugins_) p->before_exit(*this);
    exit_process(code);
}

// Events

}  // namespace gtk
}  // namespace lt::desktop
