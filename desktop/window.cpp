// Windows and their web views: creation, the navigation policy, close and focus, the window
// registry by label, and the views that WebDriver asks for in automation mode.

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/check.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "desktop/gtk_app.h"

namespace lt::desktop::gtk {
namespace {

// Ctrl with a zoom key, as browsers take them: plus (or =, the same key unshifted on many
// layouts), minus, 0, on the main keys or the keypad. Shift may be held, since plus is a
// shifted key on many layouts; any other modifier makes it another shortcut.
bool is_tab(const GdkEventKey* event) {
    return event->keyval == GDK_KEY_Tab || event->keyval == GDK_KEY_ISO_Left_Tab ||
           event->keyval == GDK_KEY_KP_Tab;
}

std::optional<ZoomKey> zoom_key_of(const GdkEventKey* event) {
    const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if ((modifiers & ~static_cast<guint>(GDK_SHIFT_MASK)) != GDK_CONTROL_MASK)
        return std::nullopt;
    switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            return ZoomKey::in;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract:
            return ZoomKey::out;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
            return ZoomKey::reset;
        default:
            return std::nullopt;
    }
}

// The zoom keys of a web-drawn window, before the page sees them; the Tab keys are noted on
// their way to the page.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if (is_tab(event)) {
        // The page hands back the keys it leaves alone, the one sent back to it among them:
        // that one is no new press.
        const bool again = w->last_tab_ && w->last_tab_->key.time == event->time &&
                           w->last_tab_->key.keyval == event->keyval;
        if (!again) {
            w->last_tab_.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
            w->tab_sent_back_ = false;
        }
        return FALSE;
    }
    std::optional<ZoomKey> key = zoom_key_of(event);
    if (!key)
        return FALSE;
    w->app_.zoom(w, *key);
    return TRUE;
}

// The page is the window's only content: Tab past its last control goes on to its first
// (Shift+Tab past the first, to its last), as in a dialog. Left to GTK, the keyboard would stop
// on the web view itself on the way round, a stop with nothing in it.
gboolean on_view_focus(GtkWidget* view, GtkDirectionType direction, gpointer self) {
    auto* w = static_cast<WebWindow*>(self);
    if ((direction != GTK_DIR_TAB_FORWARD && direction != GTK_DIR_TAB_BACKWARD) ||
        !gtk_widget_has_focus(view))
        return FALSE;  // the keyboard comes in from outside: GTK's way
    // The page let its focus go: the same key once more, from the page's other end. Once only,
    // so that a page with no control lets it rest.
    if (w->last_tab_ && !w->tab_sent_back_) {
        w->tab_sent_back_ = true;
        GOwned<GdkEvent, gdk_event_free> again{gdk_event_copy(w->last_tab_.get())};
        gtk_widget_event(view, again.get());
    }
    return TRUE;
}

}  // namespace

void WebWindow::fit_to_screen() {
    GtkWidget* widget = GTK_WIDGET(window_);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* own = gtk_widget_get_window(widget);
    GdkMonitor* monitor = own ? gdk_display_get_monitor_at_window(display, own) : nullptr;
    if (monitor == nullptr)
        monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr)
        return;
    // The room on the screen less its panels, and less the window manager's frame around the
    // window once it is mapped (before that, none is known).
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int frame_width = 0, frame_height = 0;
    const bool mapped = own != nullptr && gtk_widget_get_mapped(widget);
    if (mapped) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(own, &frame);
        frame_width = std::max(0, frame.width - gdk_window_get_width(own));
        frame_height = std::max(0, frame.height - gdk_window_get_height(own));
    }
    const int room_width = std::max(1, area.width - frame_width);
    const int room_height = std::max(1, area.height - frame_height);

    // The minimum asked for where the screen holds it, else as much as the screen holds: a
    // window larger than its screen has controls no one can reach.
    if (options_.min_width > 0 || options_.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = std::min(options_.min_width, room_width);
        geometry.min_height = std::min(options_.min_height, room_height);
        gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (!mapped) {
        gtk_window_set_default_size(window_, std::min(options_.width, room_width),
                                    std::min(options_.height, room_height));
        return;
    }
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    if (width > room_width || height > room_height)
        gtk_window_resize(window_, std::min(width, room_width), std::min(height, room_height));
}

void WebWindow::unminimize() {
    if (window_)
        gtk_window_deiconify(window_);
}

void WebWindow::show() {
    if (window_)
        gtk_widget_show_all(GTK_WIDGET(window_));
}

void WebWindow::set_focus() {
    if (window_)
        gtk_window_present(window_);
}

void WebWindow::hide() {
    if (window_)
        gtk_widget_hide(GTK_WIDGET(window_));
}

bool WebWindow::is_visible() const {
    return window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool WebWindow::is_minimized() const {
    if (!window_ || !gtk_widget_get_window(GTK_WIDGET(window_)))
        return false;
    return gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(window_))) &
           GDK_WINDOW_STATE_ICONIFIED;
}

bool WebWindow::is_maximized() const {
    return window_ && gtk_window_is_maximized(window_);
}

AppHandle& WebWindow::app() {
    return app_;
}

void WebWindow::close() {
    if (!window_)
        return;
    // The same path as the title bar's close button, so the listener may prevent it.
    GOwned<GdkEvent, gdk_event_free> event{gdk_event_new(GDK_DELETE)};
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window_))));
    event->any.send_event = TRUE;
    gtk_main_do_event(event.get());
}

WebKitWebView* WebWindow::realize(bool automation) {
    view_ = app_.make_view(automation);
    if (view_ == nullptr)
        return nullptr;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options_.title.c_str());
    fit_to_screen();
    apply_look();
    connect_signals();
    show_page();
    return view_;
}

void WebWindow::apply_look() {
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
        GRef<GtkCssProvider> provider{gtk_css_provider_new()};
        gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                       GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
}

void WebWindow::connect_signals() {
    // Once mapped, the window manager's frame is known; a screen may change its size later.
    g_signal_connect(window_, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<WebWindow*>(self)->fit_to_screen();
                         return FALSE;
                     }),
                     this);
    screen_changes_ = g_signal_connect(gtk_window_get_screen(window_), "monitors-changed",
                                       G_CALLBACK(+[](GdkScreen*, gpointer self) {
                                           static_cast<WebWindow*>(self)->fit_to_screen();
                                       }),
                                       this);
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* w = static_cast<WebWindow*>(self);
                         return w->app_.on_close_requested(w) ? TRUE : FALSE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget* window, gpointer self) {
                         auto* w = static_cast<WebWindow*>(self);
                         g_signal_handler_disconnect(gtk_window_get_screen(GTK_WINDOW(window)),
                                                     w->screen_changes_);
                         w->app_.on_window_destroyed(w);
                     }),
                     this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
    g_signal_connect(view_, "focus", G_CALLBACK(on_view_focus), this);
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
}

void WebWindow::show_page() {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // What a screen reader says when the window takes the keyboard, before the page puts it on
    // one of its controls.
    atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(view_)), options_.title.c_str());
    webkit_web_view_set_zoom_level(view_, app_.kept_zoom(options_.label));
    std::string page = options_.page;
    if (!page.empty() && page.front() == '/')
        page.erase(0, 1);
    webkit_web_view_load_uri(view_, fmt::format("{}/{}", app_origin, page).c_str());
    // Loading started the web process: GTK and WebKit have read what they read once.
    app_.take_back_start_environment();
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
}

namespace {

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
    if (u.starts_with(std::string(app_origin) + "/") || u == "about:blank")
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

WebKitWebView* GtkApp::make_view(bool automation) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", content_.get(),
        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    if (view == nullptr)
        return nullptr;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Without a GPU, compositing runs on Mesa's software rasterizer, whose threads, buffers and
    // shader compiler cost the web process about 150 MB at rest; the launcher's pages paint on
    // the CPU without any of that. Views driven by WebDriver keep compositing: WebDriver's
    // screenshot of a still page painted on the CPU never comes back.
    if (!accelerate_ && !automation)
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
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
            LT_LOG_ERROR(framework_log_target, "the web process ended ({})",
                         static_cast<int>(reason));
        }),
        nullptr);
    return view;
}

bool GtkApp::has_gpu() {
    // A GPU that a user's programs may render with has a DRM render node they can open.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->path().filename().string().starts_with("renderD"))
            continue;
        if (UniqueFd fd(::open(it->path().c_str(), O_RDWR | O_CLOEXEC)); fd)
            return true;
    }
    return false;
}

double GtkApp::kept_zoom(const std::string& label) {
    if (!zooms_) {
        zooms_.emplace();
        if (auto dir = app_state_dir(ctx_.identifier))
            *zooms_ = read_zooms(*dir / "zoom.json");
    }
    auto it = zooms_->find(label);
    return it == zooms_->end() ? 1.0 : it->second;
}

void GtkApp::zoom(WebWindow* w, ZoomKey key) {
    if (w->view_ == nullptr)
        return;
    const double before = kept_zoom(w->label());
    const double level = next_zoom(before, key);
    webkit_web_view_set_zoom_level(w->view_, level);
    if (level == before)
        return;
    (*zooms_)[w->label()] = level;
    auto kept = [&]() -> Result<void> {
        LT_ASSIGN_OR_RETURN(auto dir, app_state_dir(ctx_.identifier));
        return write_zooms(dir / "zoom.json", *zooms_);
    }();
    if (!kept)
        LT_LOG_WARN(framework_log_target, "couldn't keep the window's zoom: {}",
                    kept.error().message);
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

// Start, posting, exit

Window* GtkApp::window(std::string_view label) {
    return web_window(label);
}

WebWindow* GtkApp::web_window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> GtkApp::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& [label, w] : windows_) labels.push_back(label);
    return labels;
}

Result<Window*> GtkApp::create_window(const WindowOptions& options) {
    if (options.label.empty())
        return fail("window", "a window needs a label");
    if (windows_.count(options.label))
        return fail("window", fmt::format("a window labelled `{}` already exists", options.label));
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

}  // namespace lt::desktop::gtk
