#include "desktop/app.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include "core/check.h"
#include "core/json/json.h"
#include "core/log.h"
#include "desktop/plugins.h"

namespace lt::desktop {

namespace {

constexpr std::string_view kOrigin = "app://localhost";
constexpr std::string_view kTarget = "desktop";
constexpr std::size_t kMaxBody = 64 << 20;

std::thread::id g_main_thread;

template <class T>
struct GUnref {
    void operator()(T* p) const {
        if (p)
            g_object_unref(p);
    }
};
template <class T>
using GRef = std::unique_ptr<T, GUnref<T>>;

std::string percent_decoded(const char* text) {
    if (text == nullptr)
        return {};
    char* raw = g_uri_unescape_string(text, nullptr);
    if (raw == nullptr)
        return text;
    std::string out = raw;
    g_free(raw);
    return out;
}

class GtkApp;

class WebWindow final : public Window {
public:
    WebWindow(GtkApp& app, WindowOptions options) : app_(app), options_(std::move(options)) {}

    const std::string& label() const override { return options_.label; }
    AppHandle& app() override;
    void unminimize() override {
        if (window_)
            gtk_window_deiconify(window_);
    }
    void show() override {
        if (window_)
            gtk_widget_show_all(GTK_WIDGET(window_));
    }
    void set_focus() override {
        if (window_)
            gtk_window_present(window_);
    }
    void hide() override {
        if (window_)
            gtk_widget_hide(GTK_WIDGET(window_));
    }
    void close() override;
    bool is_visible() const override {
        return window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
    }
    bool is_minimized() const override {
        if (!window_ || !gtk_widget_get_window(GTK_WIDGET(window_)))
            return false;
        return gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(window_))) &
               GDK_WINDOW_STATE_ICONIFIED;
    }
    bool is_maximized() const override { return window_ && gtk_window_is_maximized(window_); }

    // Makes the GTK window and its web view. `automation` views are driven by WebDriver.
    WebKitWebView* realize(bool automation);

    GtkApp& app_;
    WindowOptions options_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool focused_ = false;
};

struct Listener {
    std::uint64_t id = 0;
    std::string event;
    std::optional<std::string> target;  // a window label; none follows every window
    WebKitWebView* view = nullptr;      // page listener in this view; null for native
    long long handler = 0;              // the page's callback number
    std::function<void(const std::string&)> native;
};

class GtkApp final : public App {
public:
    GtkApp(Context context, std::vector<std::string> args, bool automation)
        : ctx_(std::move(context)), args_(std::move(args)), automation_(automation) {}

    // --- AppHandle ---
    const std::string& identifier() const override { return ctx_.identifier; }
    const std::string& product_name() const override { return ctx_.product_name; }
    const std::string& version() const override { return ctx_.version; }

    bool post_to_main(std::function<void()> task) override {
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

    void emit(std::string_view event, std::string payload) override {
        emit_impl(std::nullopt, std::string(event), std::move(payload));
    }
    void emit_to(std::string_view label, std::string_view event, std::string payload) override {
        emit_impl(std::string(label), std::string(event), std::move(payload));
    }

    std::uint64_t listen(std::string event,
                         std::function<void(const std::string&)> handler) override {
        Listener l;
        l.id = next_listener_++;
        l.event = std::move(event);
        l.native = std::move(handler);
        auto id = l.id;
        listeners_.push_back(std::move(l));
        return id;
    }
    void unlisten(std::uint64_t id) override {
        std::erase_if(listeners_, [&](const Listener& l) { return l.id == id; });
    }

    Window* window(std::string_view label) override {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    Result<Window*> create_window(const WindowOptions& options) override {
        if (options.label.empty())
            return fail("window", "a window needs a label");
        if (windows_.count(options.label))
            return fail("window",
                        fmt::format("a window labelled `{}` already exists", options.label));
        auto w = std::make_unique<WebWindow>(*this, options);
        WebWindow* raw = w.get();
        windows_.emplace(options.label, std::move(w));
        if (automation_) {
            // WebDriver asks for the view when its session starts; until then the window waits.
            pending_.push_back(options.label);
            return raw;
        }
        if (raw->realize(false) == nullptr) {
            windows_.erase(options.label);
            return fail("window", "the web view could not be created");
        }
        return raw;
    }

    void exit(int code) override {
        if (!post_to_main([this, code] { request_exit(code); }))
            exit_process(code);
    }

    Result<std::filesystem::path> data_dir() const override {
        return app_data_dir(ctx_.identifier);
    }
    Result<std::filesystem::path> log_dir() const override { return app_log_dir(ctx_.identifier); }

    [[noreturn]] void run(RunEventHandler on_event) override {
        run_events_ = std::move(on_event);
        g_idle_add_full(G_PRIORITY_HIGH, &GtkApp::start, this, nullptr);
        gtk_main();
        finish(0);
    }

    // --- building ---
    Result<void> init(std::vector<std::shared_ptr<Plugin>> plugins, SetupHook setup,
                      CommandHandler handler, WindowEventHandler window_events);

    // Called by the plug-ins' lookup.
    const std::vector<std::shared_ptr<Plugin>>& plugins() const { return plugins_; }

    // --- window bookkeeping, main thread ---
    WebKitWebView* make_view(bool automation);
    void on_window_destroyed(WebWindow* w);
    bool on_close_requested(WebWindow* w);
    void on_focus(WebWindow* w, bool focused);
    WebKitWebView* automation_view();
    void drop_page_listeners(WebKitWebView* view) {
        std::erase_if(listeners_, [&](const Listener& l) { return l.view == view; });
    }

private:
    static gboolean drain(gpointer self);
    static gboolean start(gpointer self);
    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self);

    void serve_asset(WebKitURISchemeRequest* request);
    void serve_ipc(WebKitURISchemeRequest* request);
    void dispatch(Invoke& call, const Verdict& verdict);
    bool builtin(Invoke& call, const Verdict& verdict);
    bool event_command(Invoke& call, std::string_view command);
    bool app_command(Invoke& call, std::string_view command);
    bool window_command(Invoke& call, std::string_view command);
    bool webview_command(Invoke& call, std::string_view command);

    void emit_impl(std::optional<std::string> target, std::string event, std::string payload);
    void deliver(const std::optional<std::string>& target, const std::string& event,
                 const std::string& payload);
    void request_exit(std::optional<int> code);
    [[noreturn]] void finish(int code);
    WebWindow* window_of(WebKitWebView* view);

    Context ctx_;
    std::vector<std::string> args_;
    bool automation_;
    std::vector<std::shared_ptr<Plugin>> plugins_;
    SetupHook setup_;
    CommandHandler handler_;
    WindowEventHandler window_events_;
    RunEventHandler run_events_;

    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
    std::vector<std::string> pending_;  // automation: windows waiting for their view
    std::vector<Listener> listeners_;
    std::uint64_t next_listener_ = 1;
    int automation_windows_ = 0;
    bool exiting_ = false;

    std::mutex post_mutex_;
    std::deque<std::function<void()>> posted_;
    bool drain_scheduled_ = false;
    bool loop_ended_ = false;
};

// ---------------------------------------------------------------------------------------------
// Windows

AppHandle& WebWindow::app() {
    return app_;
}

void WebWindow::close() {
    if (!window_)
        return;
    // The same path as the title bar's close button, so the listener may prevent it.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window_))));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

WebKitWebView* WebWindow::realize(bool automation) {
    view_ = app_.make_view(automation);
    if (view_ == nullptr)
        return nullptr;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options_.title.c_str());
    gtk_window_set_default_size(window_, options_.width, options_.height);
    if (options_.min_width > 0 || options_.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = options_.min_width;
        geometry.min_height = options_.min_height;
        gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (options_.theme) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     *options_.theme == Theme::dark, nullptr);
    }
    if (options_.background) {
        const Rgba& c = *options_.background;
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view_, &rgba);
        std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", c.r,
                                      c.g, c.b, c.a / 255.0);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                       GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }

    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* w = static_cast<WebWindow*>(self);
                         return w->app_.on_close_requested(w) ? TRUE : FALSE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* w = static_cast<WebWindow*>(self);
                         w->app_.on_window_destroyed(w);
                     }),
                     this);
    g_signal_connect(window_, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* w = static_cast<WebWindow*>(self);
                         w->app_.on_focus(w, true);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* w = static_cast<WebWindow*>(self);
                         w->app_.on_focus(w, false);
                         return FALSE;
                     }),
                     this);
    // window.close() in the page, or WebDriver ending its session.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         auto* w = static_cast<WebWindow*>(self);
                         if (w->window_)
                             gtk_widget_destroy(GTK_WIDGET(w->window_));
                     }),
                     this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    std::string page = options_.page;
    if (!page.empty() && page.front() == '/')
        page.erase(0, 1);
    webkit_web_view_load_uri(view_, fmt::format("{}/{}", kOrigin, page).c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
    return view_;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    // Only the application's own pages load; other origins open nowhere in the view.
    if (u.starts_with(std::string(kOrigin) + "/") || u == "about:blank")
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

WebKitWebView* GtkApp::make_view(bool automation) {
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                     content_, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    if (view == nullptr)
        return nullptr;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // A new page starts with no listeners: the old page's handlers went with it.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_COMMITTED)
                             static_cast<GtkApp*>(self)->drop_page_listeners(v);
                     }),
                     this);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
            LT_LOG_ERROR(kTarget, "the web process ended ({})", static_cast<int>(reason));
        }),
        nullptr);
    return view;
}

WebWindow* GtkApp::window_of(WebKitWebView* view) {
    for (auto& [label, w] : windows_)
        if (w->view_ == view)
            return w.get();
    return nullptr;
}

bool GtkApp::on_close_requested(WebWindow* w) {
    WindowEvent event{WindowEvent::Kind::close_requested};
    if (window_events_ && !exiting_)
        window_events_(*w, event);
    return event.prevented;
}

void GtkApp::on_focus(WebWindow* w, bool focused) {
    if (w->focused_ == focused)
        return;
    w->focused_ = focused;
    WindowEvent event{focused ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused};
    if (window_events_)
        window_events_(*w, event);
}

void GtkApp::on_window_destroyed(WebWindow* w) {
    drop_page_listeners(w->view_);
    std::string label = w->label();
    auto owned = std::move(windows_.at(label));
    windows_.erase(label);
    owned->window_ = nullptr;
    owned->view_ = nullptr;
    if (exiting_)
        return;
    WindowEvent event{WindowEvent::Kind::destroyed};
    if (window_events_)
        window_events_(*owned, event);
    if (windows_.empty())
        request_exit(std::nullopt);  // the last window closed
}

WebKitWebView* GtkApp::automation_view() {
    // The window the application asked for first, or a fresh one when it asked for none.
    std::string label;
    if (!pending_.empty()) {
        label = pending_.front();
        pending_.erase(pending_.begin());
    } else {
        label = fmt::format("automation-{}", ++automation_windows_);
        WindowOptions o;
        o.label = label;
        o.title = ctx_.product_name;
        windows_.emplace(label, std::make_unique<WebWindow>(*this, o));
    }
    WebKitWebView* view = windows_.at(label)->realize(true);
    LT_CHECK(view != nullptr, "the web view for the automation session could not be created");
    return view;
}

// ---------------------------------------------------------------------------------------------
// Start, posting, exit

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
            LT_LOG_ERROR(kTarget, "{}", message);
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
    exit_process(code);
}

// ---------------------------------------------------------------------------------------------
// Events

void GtkApp::emit_impl(std::optional<std::string> target, std::string event, std::string payload) {
    if (!json::Value::parse(payload)) {
        // The payload becomes part of a script: anything but JSON is dropped.
        LT_LOG_ERROR(kTarget, "dropped event `{}`: its payload is not JSON", event);
        return;
    }
    if (is_main_thread()) {
        deliver(target, event, payload);
        return;
    }
    post_to_main([this, target = std::move(target), event = std::move(event),
                  payload = std::move(payload)] { deliver(target, event, payload); });
}

void GtkApp::deliver(const std::optional<std::string>& target, const std::string& event,
                     const std::string& payload) {
    std::vector<Listener> matching;
    for (const auto& l : listeners_)
        if (l.event == event && (!target || !l.target || *l.target == *target))
            matching.push_back(l);
    for (const auto& l : matching) {
        if (l.native) {
            l.native(payload);
            continue;
        }
        std::string script = fmt::format(
            "window.__lt && window.__lt.__run({}, {{\"event\":{},\"id\":{},\"payload\":{}}})",
            l.handler, json_string(event), l.id, payload);
        webkit_web_view_evaluate_javascript(l.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// The asset server

void finish_with(WebKitURISchemeRequest* request, int status, std::string body,
                 const char* content_type, const std::optional<std::string>& csp, bool cors) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (csp)
        soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    if (cors)
        soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                    std::string(kOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void GtkApp::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkApp*>(self)->serve_asset(request);
}

void GtkApp::serve_asset(WebKitURISchemeRequest* request) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri.starts_with(std::string(kOrigin) + "/") || !ctx_.assets) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = ctx_.assets(path ? path : "/");
    if (!asset) {
        LT_LOG_ERROR(kTarget, "{}", asset.error().message);
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", asset.error().message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish_with(request, 200, std::move(asset->bytes), asset->content_type.c_str(), asset->csp,
                false);
}

// ---------------------------------------------------------------------------------------------
// The bridge

void GtkApp::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkApp*>(self)->serve_ipc(request);
}

void GtkApp::serve_ipc(WebKitURISchemeRequest* request) {
    auto answer_now = [&](int status, const std::string& text) {
        finish_with(request, status, json_string(text), "application/json", std::nullopt, true);
    };
    // Everything is checked before any handler runs: the browser's own CORS check comes only
    // after the answer, when the handler's effects would already have happened.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    WebWindow* window = view ? window_of(view) : nullptr;
    if (window == nullptr) {
        answer_now(403, "the calling web view is not one of this application's");
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::string_view(method) != "POST") {
        answer_now(405, "commands are sent with POST");
        return;
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string origin = origin_header ? origin_header : "";
    std::string path = percent_decoded(webkit_uri_scheme_request_get_path(request));
    std::string name = path.starts_with('/') ? path.substr(1) : path;

    std::string body;
    if (GRef<GInputStream> in{webkit_uri_scheme_request_get_http_body(request)}) {
        char buffer[65536];
        for (;;) {
            gssize n = g_input_stream_read(in.get(), buffer, sizeof buffer, nullptr, nullptr);
            if (n <= 0)
                break;
            body.append(buffer, static_cast<std::size_t>(n));
            if (body.size() > kMaxBody) {
                answer_now(413, "the arguments are too large");
                return;
            }
        }
    }

    Caller caller{origin == kOrigin, origin, window->label(), window->label()};
    Verdict verdict = ctx_.judge ? ctx_.judge(name, caller)
                                 : Verdict{Verdict::Kind::refused, "", "",
                                           fmt::format("Command {} not allowed by ACL", name)};
    if (verdict.kind == Verdict::Kind::refused) {
        answer_now(400, verdict.refusal);
        return;
    }

    g_object_ref(request);
    auto finish = [this, request](bool ok, std::string json) {
        auto complete = [request, ok, json = std::move(json)]() mutable {
            finish_with(request, ok ? 200 : 400, std::move(json), "application/json", std::nullopt,
                        true);
            g_object_unref(request);
        };
        if (is_main_thread())
            complete();
        else if (!post_to_main(std::move(complete)))
            g_object_unref(request);  // the loop is gone; so is the page
    };
    Invoke call;
    call.command = name;
    call.args = body.empty() ? "{}" : std::move(body);
    call.window = window->label();
    call.webview = window->label();
    call.responder = std::make_shared<Responder>(std::move(finish));
    if (auto parsed = json::Value::parse(call.args);
        !parsed || parsed->type() != json::Value::Type::object) {
        call.reject_text(fmt::format("invalid args for command `{}`: {}", name,
                                     parsed ? "expected an object" : parsed.error().message));
        return;
    }
    dispatch(call, verdict);
}

void GtkApp::dispatch(Invoke& call, const Verdict& verdict) {
    bool taken = false;
    try {
        if (verdict.kind == Verdict::Kind::own) {
            taken = handler_ && handler_(*this, call);
        } else if (!builtin(call, verdict)) {
            for (const auto& p : plugins_)
                if (p->name() == verdict.plugin) {
                    taken = p->handle(*this, call);
                    break;
                }
        } else {
            taken = true;
        }
    } catch (const std::exception& e) {
        call.reject_text(fmt::format("command {} failed: {}", call.command, e.what()));
        return;
    }
    if (!taken)
        call.reject_text(fmt::format("Command {} not found", call.command));
}

bool GtkApp::builtin(Invoke& call, const Verdict& v) {
    if (v.plugin == "event")
        return event_command(call, v.command);
    if (v.plugin == "app")
        return app_command(call, v.command);
    if (v.plugin == "window")
        return window_command(call, v.command);
    if (v.plugin == "webview")
        return webview_command(call, v.command);
    return false;
}

namespace {

// The arguments of a framework command, taken by key with the framework's argument errors.
class Args {
public:
    Args(const Invoke& call, std::string_view command)
        : command_(command),
          value_(json::Value::parse(call.args).value_or(json::Value::object())) {}

    template <class T>
    Result<T> take(std::string_view key) const {
        const json::Value* v = value_.find(key);
        if (v == nullptr)
            return fail(std::string(json::error_code),
                        json::invalid_args(
                            key, command_,
                            fmt::format("command {} missing required key {}", command_, key)));
        auto r = json::from_argument<T>(*v);
        if (!r)
            return fail(std::string(json::error_code),
                        json::invalid_args(key, command_, r.error().message));
        return r;
    }
    const json::Value* find(std::string_view key) const { return value_.find(key); }

private:
    std::string_view command_;
    json::Value value_;
};

std::string written(const json::Value& v) {
    std::string out;
    json::Writer w(out, json::Style::compact);
    v.write(w);
    return out;
}

// The label of an event target {"kind": "AnyLabel", "label": ...}; none for {"kind": "Any"}.
std::optional<std::string> target_label(const json::Value* target) {
    if (target == nullptr || target->type() != json::Value::Type::object)
        return std::nullopt;
    const json::Value* kind = target->find("kind");
    const json::Value* label = target->find("label");
    if (kind && kind->type() == json::Value::Type::string && kind->as_string() != "Any" && label &&
        label->type() == json::Value::Type::string)
        return std::string(label->as_string());
    return std::nullopt;
}

}  // namespace

bool GtkApp::event_command(Invoke& call, std::string_view command) {
    Args args(call, command);
    auto failed = [&](const Error& e) {
        call.reject_text(e.message);
        return true;
    };
    if (command == "listen") {
        auto event = args.take<std::string>("event");
        if (!event)
            return failed(event.error());
        auto handler = args.take<std::int64_t>("handler");
        if (!handler)
            return failed(handler.error());
        auto* w = static_cast<WebWindow*>(window(call.window));
        if (w == nullptr || w->view_ == nullptr) {
            call.reject_text("the calling window is gone");
            return true;
        }
        Listener l;
        l.id = next_listener_++;
        l.event = *event;
        l.target = target_label(args.find("target"));
        l.view = w->view_;
        l.handler = *handler;
        listeners_.push_back(l);
        call.resolve(std::to_string(l.id));
        return true;
    }
    if (command == "unlisten") {
        auto id = args.take<std::int64_t>("eventId");
        if (!id)
            return failed(id.error());
        std::erase_if(listeners_, [&](const Listener& l) {
            return !l.native && static_cast<std::int64_t>(l.id) == *id;
        });
        call.resolve("null");
        return true;
    }
    if (command == "emit" || command == "emit_to") {
        auto event = args.take<std::string>("event");
        if (!event)
            return failed(event.error());
        const json::Value* payload = args.find("payload");
        std::string text = payload ? written(*payload) : "null";
        auto label = command == "emit_to" ? target_label(args.find("target")) : std::nullopt;
        if (label)
            emit_to(*label, *event, std::move(text));
        else
            emit(*event, std::move(text));
        call.resolve("null");
        return true;
    }
    return false;
}

bool GtkApp::app_command(Invoke& call, std::string_view command) {
    if (command == "version")
        call.resolve(json_string(ctx_.version));
    else if (command == "name")
        call.resolve(json_string(ctx_.product_name));
    else if (command == "identifier")
        call.resolve(json_string(ctx_.identifier));
    else if (command == "framework_version")
        call.resolve(json_string(framework_version()));
    else if (command == "supports_multiple_windows")
        call.resolve("true");
    else if (command == "bundle_type")
        call.resolve("null");
    else
        return false;
    return true;
}

bool GtkApp::window_command(Invoke& call, std::string_view command) {
    auto* w = static_cast<WebWindow*>(window(call.window));
    if (command == "get_all_windows") {
        std::string out = "[";
        for (const auto& [label, win] : windows_)
            out += (out.size() > 1 ? "," : "") + json_string(label);
        call.resolve(out + "]");
        return true;
    }
    if (w == nullptr || w->window_ == nullptr) {
        call.reject_text("the calling window is gone");
        return true;
    }
    GtkWindow* gw = w->window_;
    auto size = [&](int width, int height) {
        call.resolve(fmt::format(R"({{"width":{},"height":{}}})", width, height));
    };
    if (command == "start_dragging") {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gw));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        int x = 0, y = 0;
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
        call.resolve("null");
    } else if (command == "internal_toggle_maximize") {
        if (gtk_window_is_maximized(gw))
            gtk_window_unmaximize(gw);
        else
            gtk_window_maximize(gw);
        call.resolve("null");
    } else if (command == "title") {
        call.resolve(json_string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : ""));
    } else if (command == "inner_size") {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));
        size(gtk_widget_get_allocated_width(GTK_WIDGET(w->view_)) * scale,
             gtk_widget_get_allocated_height(GTK_WIDGET(w->view_)) * scale);
    } else if (command == "outer_size") {
        int width = 0, height = 0;
        gtk_window_get_size(gw, &width, &height);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));
        size(width * scale, height * scale);
    } else if (command == "outer_position" || command == "inner_position") {
        int x = 0, y = 0;
        gtk_window_get_position(gw, &x, &y);
        call.resolve(fmt::format(R"({{"x":{},"y":{}}})", x, y));
    } else if (command == "scale_factor") {
        call.resolve(std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(gw))));
    } else if (command == "is_maximized") {
        call.resolve(w->is_maximized() ? "true" : "false");
    } else if (command == "is_minimized") {
        call.resolve(w->is_minimized() ? "true" : "false");
    } else if (command == "is_visible") {
        call.resolve(w->is_visible() ? "true" : "false");
    } else if (command == "is_focused") {
        call.resolve(gtk_window_is_active(gw) ? "true" : "false");
    } else if (command == "is_decorated") {
        call.resolve(gtk_window_get_decorated(gw) ? "true" : "false");
    } else if (command == "is_resizable") {
        call.resolve(gtk_window_get_resizable(gw) ? "true" : "false");
    } else if (command == "is_fullscreen" || command == "is_always_on_top") {
        call.resolve("false");
    } else if (command == "is_closable" || command == "is_maximizable" ||
               command == "is_minimizable" || command == "is_enabled") {
        call.resolve("true");
    } else if (command == "theme") {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        call.resolve(dark ? "\"dark\"" : "\"light\"");
    } else {
        return false;
    }
    return true;
}

bool GtkApp::webview_command(Invoke& call, std::string_view command) {
    if (command == "get_all_webviews") {
        std::string out = "[";
        for (const auto& [label, w] : windows_)
            out += fmt::format("{}{{\"label\":{},\"windowLabel\":{}}}", out.size() > 1 ? "," : "",
                               json_string(label), json_string(label));
        call.resolve(out + "]");
        return true;
    }
    auto* w = static_cast<WebWindow*>(window(call.window));
    if (w == nullptr || w->view_ == nullptr)
        return false;
    if (command == "webview_size") {
        call.resolve(fmt::format(R"({{"width":{},"height":{}}})",
                                 gtk_widget_get_allocated_width(GTK_WIDGET(w->view_)),
                                 gtk_widget_get_allocated_height(GTK_WIDGET(w->view_))));
        return true;
    }
    if (command == "webview_position") {
        call.resolve(R"({"x":0,"y":0})");
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Building

// GLib's, GTK's and WebKit's messages go to the process's log under their own domain.
void route_glib_log() {
    g_log_set_writer_func(
        +[](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) -> GLogWriterOutput {
            std::string domain = "glib", message;
            for (gsize i = 0; i < n; ++i) {
                std::string_view key = fields[i].key;
                if (fields[i].length < 0 && fields[i].value) {
                    if (key == "GLIB_DOMAIN")
                        domain = static_cast<const char*>(fields[i].value);
                    else if (key == "MESSAGE")
                        message = static_cast<const char*>(fields[i].value);
                }
            }
            using log::Level;
            Level l = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? Level::error
                      : (level & G_LOG_LEVEL_WARNING)                      ? Level::warn
                      : (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? Level::info
                                                                           : Level::debug;
            log::record(l, domain, message);
            return G_LOG_WRITER_HANDLED;
        },
        nullptr, nullptr);
}

Result<void> GtkApp::init(std::vector<std::shared_ptr<Plugin>> plugins, SetupHook setup,
                          CommandHandler handler, WindowEventHandler window_events) {
    plugins_ = std::move(plugins);
    setup_ = std::move(setup);
    handler_ = std::move(handler);
    window_events_ = std::move(window_events);
    g_main_thread = std::this_thread::get_id();

    for (const auto& p : plugins_) LT_TRY(p->setup(*this, args_));

    if (!gtk_init_check(nullptr, nullptr))
        return fail("display", "cannot open the display");
    route_glib_log();

    LT_ASSIGN_OR_RETURN(auto data, data_dir());
    std::string web_data = (data / "webview").string();
    std::string cache;
    if (const char* c = g_get_user_cache_dir())
        cache = (std::filesystem::path(c) / ctx_.identifier / "webview").string();
    GRef<WebKitWebsiteDataManager> manager{WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", web_data.c_str(),
                     "base-cache-directory", cache.empty() ? nullptr : cache.c_str(), nullptr))};
    context_ = webkit_web_context_new_with_website_data_manager(manager.get());
    webkit_web_context_register_uri_scheme(context_, "app", &GtkApp::on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, "ipc", &GtkApp::on_ipc_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

    content_ = webkit_user_content_manager_new();
    std::string scripts = bridge_script() + drag_script();
    for (const auto& p : plugins_) scripts += p->init_script();
    WebKitUserScript* script =
        webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);

    if (ctx_.default_icon && ctx_.default_icon->width > 0) {
        const Icon& icon = *ctx_.default_icon;
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                      icon.width, icon.height, icon.width * 4);
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }

    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(
            context_, "automation-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                auto* app = static_cast<GtkApp*>(self);
                WebKitApplicationInfo* info = webkit_application_info_new();
                webkit_application_info_set_name(info, app->ctx_.product_name.c_str());
                webkit_application_info_set_version(info, 0, 0, 0);
                webkit_automation_session_set_application_info(session, info);
                webkit_application_info_unref(info);
                g_signal_connect(
                    session, "create-web-view",
                    G_CALLBACK(+[](WebKitAutomationSession*, gpointer owner) -> WebKitWebView* {
                        return static_cast<GtkApp*>(owner)->automation_view();
                    }),
                    app);
            }),
            this);
    }
    return {};
}

}  // namespace

bool is_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

std::string_view framework_version() {
    return "0.2.6";
}

struct Builder::Parts {
    std::vector<std::shared_ptr<Plugin>> plugins;
    SetupHook setup;
    CommandHandler handler;
    WindowEventHandler window_events;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
    parts_->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    parts_->setup = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_->handler = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    parts_->window_events = std::move(handler);
    return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context, int argc, char** argv) {
    std::vector<std::string> args;
    bool automation = false;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && argv[i] == kAutomationSwitch)
            automation = true;
        else
            args.emplace_back(argv[i]);
    }
    auto app = std::make_unique<GtkApp>(std::move(context), std::move(args), automation);
    LT_TRY(app->init(std::move(parts_->plugins), std::move(parts_->setup),
                     std::move(parts_->handler), std::move(parts_->window_events)));
    return std::unique_ptr<App>(std::move(app));
}

}  // namespace lt::desktop
