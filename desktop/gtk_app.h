#pragma once

// The framework's application on GTK and WebKit, shared by the files that implement it (one
// concern each: app.cpp the run loop, window.cpp the windows and views, events.cpp the events,
// asset_scheme.cpp and ipc_bridge.cpp the two URI schemes, core_plugins.cpp the commands of the
// framework's core plug-ins, glib_log.cpp the log routing, builder.cpp the builder). Not for
// other modules.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.h"
#include "desktop/event_line.h"
#include "desktop/glib_ptr.h"
#include "desktop/start_environment.h"
#include "desktop/zoom.h"

namespace lt::json {
class Value;
}  // namespace lt::json

namespace lt::desktop::gtk {

/// The origin of the application's own pages.
inline constexpr std::string_view app_origin = "app://localhost";
/// The log target of the framework's own records.
inline constexpr std::string_view framework_log_target = "desktop";

class GtkApp;

/// A window and its web view. Main thread only.
class WebWindow final : public Window {
public:
    WebWindow(GtkApp& app, WindowOptions options) : app_(app), options_(std::move(options)) {}

    const std::string& label() const override { return options_.label; }
    AppHandle& app() override;
    void unminimize() override;
    void show() override;
    void set_focus() override;
    void hide() override;
    void close() override;
    bool is_visible() const override;
    bool is_minimized() const override;
    bool is_maximized() const override;

    // Makes the GTK window and its web view. `automation` views are driven by WebDriver.
    WebKitWebView* realize(bool automation);
    // The steps of realize: the theme and background asked for; the window's and view's
    // signals; the view in the window, its page loading, the window shown.
    void apply_look();
    void connect_signals();
    void show_page();
    // Sizes the window for the screen it is on: the minimum and the first size asked for, each
    // as far as the screen's work area holds it.
    void fit_to_screen();

    GtkApp& app_;
    WindowOptions options_;
    // Owned by GTK's toplevel list once shown; null after the window is destroyed.
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;  // owned by window_
    bool focused_ = false;
    gulong screen_changes_ = 0;  // the screen's monitors-changed handler
    // The last Tab (or Shift+Tab) pressed in the window, and whether the page has had it back
    // once already after going past its last (or first) control (window.cpp).
    GOwned<GdkEvent, gdk_event_free> last_tab_;
    bool tab_sent_back_ = false;
};

/// One listener of an event: native, or a callback of a page.
struct Listener {
    std::uint64_t id = 0;
    std::string event;
    std::optional<std::string> target;  // a window label; none follows every window
    WebKitWebView* view = nullptr;      // page listener in this view; null for native
    long long handler = 0;              // the page's callback number
    std::function<void(const std::string&)> native;
};

/// What a page listener is still to be handed, one script at a time (events.cpp).
struct Outbox {
    WebKitWebView* view = nullptr;
    long long handler = 0;
    // Five states a second at most: the job progress a user sees, with room left for the page
    // to take its commands' answers in a burst of jobs.
    EventLine line{std::chrono::milliseconds(200)};
    guint overdue = 0;  // gives up on the script out when the page never says it ran it
    guint resting = 0;  // hands over the state that waits for its time
};

/// A command's answer that waits for the events its command caused to be run by the page.
struct HeldAnswer {
    WebKitWebView* view = nullptr;
    std::uint64_t asked = 0;    // the deliveries before the command came
    std::uint64_t through = 0;  // the deliveries before its answer
    std::function<void()> send;
};

/// The application. Main thread only, except where AppHandle allows any thread.
class GtkApp final : public App {
public:
    GtkApp(Context context, std::vector<std::string> args, bool automation)
        : ctx_(std::move(context)), args_(std::move(args)), automation_(automation) {}

    // AppHandle (app.cpp, window.cpp, events.cpp)
    const std::string& identifier() const override { return ctx_.identifier; }
    const std::string& product_name() const override { return ctx_.product_name; }
    const std::string& version() const override { return ctx_.version; }
    bool post_to_main(std::function<void()> task) override;
    void emit(std::string_view event, std::string payload) override;
    void emit_to(std::string_view label, std::string_view event, std::string payload) override;
    std::uint64_t listen(std::string event,
                         std::function<void(const std::string&)> handler) override;
    void unlisten(std::uint64_t id) override;
    Window* window(std::string_view label) override;
    Result<Window*> create_window(const WindowOptions& options) override;
    void exit(int code) override;
    Result<std::filesystem::path> data_dir() const override;
    Result<std::filesystem::path> log_dir() const override;
    [[noreturn]] void run(RunEventHandler on_event) override;

    // Start-up (app.cpp).
    Result<void> init(std::vector<std::shared_ptr<Plugin>> plugins, SetupHook setup,
                      CommandHandler handler, WindowEventHandler window_events);

    const Context& context() const { return ctx_; }

    // Windows (window.cpp).
    WebWindow* web_window(std::string_view label);
    std::vector<std::string> window_labels() const;
    WebKitWebView* make_view(bool automation);
    static bool has_gpu();
    void take_back_start_environment() { start_environment_.take_back(); }
    void on_window_destroyed(WebWindow* w);
    bool on_close_requested(WebWindow* w);
    void on_focus(WebWindow* w, bool focused);
    WebKitWebView* automation_view();
    WebWindow* window_of(WebKitWebView* view);
    // The zoom the window's page opens at (what it was last zoomed to), and a zoom key pressed
    // in it: the page zooms and the level is kept for the next start (window.cpp).
    double kept_zoom(const std::string& label);
    void zoom(WebWindow* w, ZoomKey key);

    // Page listeners (events.cpp).
    std::uint64_t listen_in_page(std::string event, std::optional<std::string> target,
                                 WebKitWebView* view, long long handler);
    void unlisten_in_page(std::uint64_t id);
    void drop_page_listeners(WebKitWebView* view);

    // The two schemes (asset_scheme.cpp, ipc_bridge.cpp).
    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self);

private:
    // The steps of init.
    void set_start_environment();
    Result<void> make_web_context();
    void add_page_scripts();
    void set_default_icon();
    void allow_automation();

    static gboolean drain(gpointer self);
    static gboolean start(gpointer self);
    void serve_asset(WebKitURISchemeRequest* request);
    // A command call that passed every check, and what it is made of (ipc_bridge.cpp).
    struct CheckedCall {
        WebKitWebView* view;
        std::string window;
        std::string name;
        std::string body;  // the arguments' text, "{}" when the page sent none
        Verdict verdict;
        bool batch;  // the body holds the arguments of several calls
    };
    void serve_ipc(WebKitURISchemeRequest* request);
    std::optional<CheckedCall> check_call(WebKitURISchemeRequest* request);
    void serve_one(WebKitURISchemeRequest* request, const CheckedCall& checked,
                   Result<json::Value> parsed);
    void serve_batch(WebKitURISchemeRequest* request, const CheckedCall& checked,
                     std::vector<json::Value>& items);
    void dispatch(Invoke& call, const Verdict& verdict);
    void emit_impl(std::optional<std::string> target, std::string event, std::string payload);
    void deliver(const std::optional<std::string>& target, const std::string& event,
                 const std::string& payload);
    void send_next(std::uint64_t listener);
    static void on_delivered(GObject* view, GAsyncResult* result, gpointer data);
    static gboolean on_overdue(gpointer data);
    static gboolean on_rested(gpointer data);
    void answer_after_events(WebKitWebView* view, std::uint64_t asked, std::function<void()> send);
    bool events_ahead(WebKitWebView* view, std::uint64_t asked, std::uint64_t through) const;
    void send_held_answers();
    void drop_outbox(std::uint64_t listener);
    void request_exit(std::optional<int> code);
    [[noreturn]] void finish(int code);

    Context ctx_;
    std::vector<std::string> args_;
    bool automation_;
    // Whether views may composite with the GPU; decided once, at start (app.cpp, window.cpp).
    bool accelerate_ = false;
    // What the start without a GPU set for GTK and WebKit, taken back once the first view has
    // started its page (app.cpp, window.cpp).
    StartEnvironment start_environment_;
    std::vector<std::shared_ptr<Plugin>> plugins_;
    SetupHook setup_;
    CommandHandler handler_;
    WindowEventHandler window_events_;
    RunEventHandler run_events_;

    GRef<WebKitWebContext> context_;
    GRef<WebKitUserContentManager> content_;
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
    std::vector<std::string> pending_;  // automation: windows waiting for their view
    std::vector<Listener> listeners_;
    std::uint64_t next_listener_ = 1;
    std::map<std::uint64_t, Outbox> outboxes_;  // by page listener
    std::uint64_t deliveries_ = 0;              // events handed to deliver() so far
    std::deque<HeldAnswer> held_answers_;       // in the order they were answered
    int automation_windows_ = 0;
    bool exiting_ = false;
    // The windows' kept zoom levels, read when the first window opens (window.cpp).
    std::optional<Zooms> zooms_;

    std::mutex post_mutex_;
    std::deque<std::function<void()>> posted_;
    bool drain_scheduled_ = false;
    bool loop_ended_ = false;
};

/// Answers a URI scheme request with `body` (asset_scheme.cpp). `cors` adds the header that lets
/// the application's own pages read the answer.
void finish_with(WebKitURISchemeRequest* request, int status, std::string_view body,
                 const char* content_type, const std::optional<std::string>& csp, bool cors);

/// Runs a framework command ("plugin:event|listen", "plugin:window|title", ...) that the
/// permission check let through; false when the framework has no such command
/// (core_plugins.cpp).
bool run_core_plugin(GtkApp& app, Invoke& call, const Verdict& verdict);

/// Sends GLib's, GTK's and WebKit's messages to the process's log (glib_log.cpp).
void route_glib_log();

/// Marks the calling thread as the one that runs the event loop (app.cpp).
void set_main_thread();

}  // namespace lt::desktop::gtk
