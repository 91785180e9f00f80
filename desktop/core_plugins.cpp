// The framework's core plug-ins (event, app, window, webview): their commands
// ("plugin:event|listen", "plugin:app|version", "plugin:window|title", ...) as a table from
// plug-in and command to handler. Main thread only.

#include <fmt/format.h>

#include <array>

#include "core/json/json.h"
#include "desktop/gtk_app.h"

namespace lt::desktop::gtk {
namespace {

// The arguments of a framework command, taken by key with the framework's argument errors.
class Args {
public:
    // Holds references to the call's arguments and to the command name, so an Args must not
    // outlive the Invoke it reads.
    Args(const Invoke& call, std::string_view command) : command_(command), value_(call.args) {}

    // A missing key and a value that will not convert both fail with json::error_code. The first
    // uses a "missing required key" message, and the second passes on the conversion's message.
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
    const json::Value& value_;
};

// One JSON document written with `body`.
template <class F>
std::string json_of(F&& body) {
    // The compact writer appends into `out`, which holds the finished document once `body`
    // returns.
    std::string out;
    json::Writer w(out, json::Style::compact);
    body(w);
    return out;
}

std::string written(const json::Value& v) {
    return json_of([&](json::Writer& w) { v.write(w); });
}

std::string boolean(bool b) {
    return b ? "true" : "false";
}

std::string size_json(int width, int height) {
    return json_of([&](json::Writer& w) {
        w.begin_object();
        w.key("width");
        w.i64(width);
        w.key("height");
        w.i64(height);
        w.end_object();
    });
}

std::string position_json(int x, int y) {
    return json_of([&](json::Writer& w) {
        w.begin_object();
        w.key("x");
        w.i64(x);
        w.key("y");
        w.i64(y);
        w.end_object();
    });
}

// The label of an event target {"kind": "AnyLabel", "label": ...}; none for {"kind": "Any"}.
std::optional<std::string> target_label(const json::Value* target) {
    // {"kind": "AnyLabel", "label": "main"} gives "main". Any string kind other than "Any" with a
    // string label gives its label. A non-object target, or a kind or label that is not a string,
    // gives none.
    if (target == nullptr || target->type() != json::Value::Type::object)
        return std::nullopt;
    const json::Value* kind = target->find("kind");
    const json::Value* label = target->find("label");
    if (kind && kind->type() == json::Value::Type::string && kind->as_string() != "Any" && label &&
        label->type() == json::Value::Type::string)
        return std::string(label->as_string());
    return std::nullopt;
}

// What a command needs of its caller before it runs.
enum class Needs {
    nothing,
    window,   // the calling window; "the calling window is gone" otherwise
    webview,  // the calling web view; the command is unknown otherwise
};

// `window` stays null for rows that need nothing.
struct Call {
    GtkApp& app;
    Invoke& invoke;
    std::string_view command;
    WebWindow* window;  // set when the row needs it
};

using Handler = void (*)(const Call& c);

struct Builtin {
    std::string_view plugin;
    std::string_view command;
    Needs needs;
    Handler run;
};

// Only the message reaches the page; the error's code is dropped.
void reject_error(const Call& c, const Error& e) {
    c.invoke.reject_text(e.message);
}

// --- event ---

void listen(const Call& c) {
    Args args(c.invoke, c.command);
    auto event = args.take<std::string>("event");
    if (!event)
        return reject_error(c, event.error());
    auto handler = args.take<std::int64_t>("handler");
    if (!handler)
        return reject_error(c, handler.error());
    // listen looks up the calling window itself, since its row needs nothing and the registration
    // is tied to that view.
    WebWindow* w = c.app.web_window(c.invoke.window);
    if (w == nullptr || w->view_ == nullptr)
        return c.invoke.reject_text("the calling window is gone");
    auto id = c.app.listen_in_page(*event, target_label(args.find("target")), w->view_, *handler);
    // The listener id is sent back as a JSON number.
    c.invoke.resolve(std::to_string(id));
}

void unlisten(const Call& c) {
    Args args(c.invoke, c.command);
    auto id = args.take<std::int64_t>("eventId");
    if (!id)
        return reject_error(c, id.error());
    // A negative id removes nothing but is still answered with null.
    if (*id >= 0)
        c.app.unlisten_in_page(static_cast<std::uint64_t>(*id));
    c.invoke.resolve("null");
}

void emit(const Call& c) {
    Args args(c.invoke, c.command);
    auto event = args.take<std::string>("event");
    if (!event)
        return reject_error(c, event.error());
    const json::Value* payload = args.find("payload");
    // A payload is rewritten as compact JSON, and a missing payload is sent as null.
    std::string text = payload ? written(*payload) : "null";
    // Only emit_to reads a target. An "Any" target or a missing label falls back to emitting to
    // every listener.
    auto label = c.command == "emit_to" ? target_label(args.find("target")) : std::nullopt;
    if (label)
        c.app.emit_to(*label, *event, std::move(text));
    else
        c.app.emit(*event, std::move(text));
    c.invoke.resolve("null");
}

// --- app ---

void app_text(const Call& c) {
    const Context& ctx = c.app.context();
    // Any other command, which in the table is framework_version, is answered with the framework's
    // version.
    std::string_view text = c.command == "version"      ? std::string_view(ctx.version)
                            : c.command == "name"       ? std::string_view(ctx.product_name)
                            : c.command == "identifier" ? std::string_view(ctx.identifier)
                                                        : framework_version();
    c.invoke.resolve(json_string(text));
}

void answer_true(const Call& c) {
    c.invoke.resolve("true");
}

void answer_false(const Call& c) {
    c.invoke.resolve("false");
}

void answer_null(const Call& c) {
    c.invoke.resolve("null");
}

// --- window ---

void all_windows(const Call& c) {
    // If the labels cannot be written, an empty array is sent.
    c.invoke.resolve(json::to_json(c.app.window_labels()).value_or("[]"));
}

void start_dragging(const Call& c) {
    GtkWindow* gw = c.window->window_;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(gw)));
    int x = 0, y = 0;
    // The drag starts from the pointer's current position on the default seat, as if button 1 were
    // pressed there.
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
    c.invoke.resolve("null");
}

void toggle_maximize(const Call& c) {
    GtkWindow* gw = c.window->window_;
    if (gtk_window_is_maximized(gw))
        gtk_window_unmaximize(gw);
    else
        gtk_window_maximize(gw);
    c.invoke.resolve("null");
}

void title(const Call& c) {
    const char* t = gtk_window_get_title(c.window->window_);
    c.invoke.resolve(json_string(t ? t : ""));
}

void inner_size(const Call& c) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(c.window->window_));
    GtkWidget* view = GTK_WIDGET(c.window->view_);
    // Allocated sizes are logical, so they are multiplied by the scale factor: an 800×600 view at
    // scale 2 reports 1600×1200. webview_size below reports them unscaled.
    c.invoke.resolve(size_json(gtk_widget_get_allocated_width(view) * scale,
                               gtk_widget_get_allocated_height(view) * scale));
}

void outer_size(const Call& c) {
    int width = 0, height = 0;
    gtk_window_get_size(c.window->window_, &width, &height);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(c.window->window_));
    c.invoke.resolve(size_json(width * scale, height * scale));
}

void position(const Call& c) {
    int x = 0, y = 0;
    // Positions are not scaled, and both outer and inner position use this handler.
    gtk_window_get_position(c.window->window_, &x, &y);
    c.invoke.resolve(position_json(x, y));
}

void scale_factor(const Call& c) {
    c.invoke.resolve(std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(c.window->window_))));
}

void is_maximized(const Call& c) {
    c.invoke.resolve(boolean(c.window->is_maximized()));
}

void is_minimized(const Call& c) {
    c.invoke.resolve(boolean(c.window->is_minimized()));
}

void is_visible(const Call& c) {
    c.invoke.resolve(boolean(c.window->is_visible()));
}

void is_focused(const Call& c) {
    c.invoke.resolve(boolean(gtk_window_is_active(c.window->window_)));
}

void is_decorated(const Call& c) {
    c.invoke.resolve(boolean(gtk_window_get_decorated(c.window->window_)));
}

void is_resizable(const Call& c) {
    c.invoke.resolve(boolean(gtk_window_get_resizable(c.window->window_)));
}

void theme(const Call& c) {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    c.invoke.resolve(json_string(dark ? "dark" : "light"));
}

// --- webview ---

void all_webviews(const Call& c) {
    // Each window has one view, so each label is listed as both the web view's label and its
    // window's.
    c.invoke.resolve(json_of([&](json::Writer& w) {
        w.begin_array();
        for (const auto& label : c.app.window_labels()) {
            w.element();
            w.begin_object();
            w.key("label");
            w.string(label);
            w.key("windowLabel");
            w.string(label);
            w.end_object();
        }
        w.end_array();
    }));
}

void webview_size(const Call& c) {
    GtkWidget* view = GTK_WIDGET(c.window->view_);
    c.invoke.resolve(
        size_json(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)));
}

void webview_position(const Call& c) {
    c.invoke.resolve(position_json(0, 0));
}

using enum Needs;
// The count must equal the rows. Extra rows fail to compile, while too few would leave zero-filled
// rows with no handler.
constexpr std::array<Builtin, 35> builtins = {{
    {"event", "listen", nothing, listen},
    {"event", "unlisten", nothing, unlisten},
    {"event", "emit", nothing, emit},
    {"event", "emit_to", nothing, emit},
    {"app", "version", nothing, app_text},
    {"app", "name", nothing, app_text},
    {"app", "identifier", nothing, app_text},
    {"app", "framework_version", nothing, app_text},
    {"app", "supports_multiple_windows", nothing, answer_true},
    {"app", "bundle_type", nothing, answer_null},
    {"window", "get_all_windows", nothing, all_windows},
    {"window", "start_dragging", window, start_dragging},
    {"window", "internal_toggle_maximize", window, toggle_maximize},
    {"window", "title", window, title},
    {"window", "inner_size", window, inner_size},
    {"window", "outer_size", window, outer_size},
    {"window", "outer_position", window, position},
    {"window", "inner_position", window, position},
    {"window", "scale_factor", window, scale_factor},
    {"window", "is_maximized", window, is_maximized},
    {"window", "is_minimized", window, is_minimized},
    {"window", "is_visible", window, is_visible},
    {"window", "is_focused", window, is_focused},
    {"window", "is_decorated", window, is_decorated},
    {"window", "is_resizable", window, is_resizable},
    {"window", "is_fullscreen", window, answer_false},
    {"window", "is_always_on_top", window, answer_false},
    {"window", "is_closable", window, answer_true},
    {"window", "is_maximizable", window, answer_true},
    {"window", "is_minimizable", window, answer_true},
    {"window", "is_enabled", window, answer_true},
    {"window", "theme", window, theme},
    {"webview", "get_all_webviews", nothing, all_webviews},
    {"webview", "webview_size", webview, webview_size},
    {"webview", "webview_position", webview, webview_position},
}};

// A linear search that returns the first row matching both plug-in and command.
const Builtin* find_builtin(std::string_view plugin, std::string_view command) {
    for (const Builtin& row : builtins)
        if (row.plugin == plugin && row.command == command)
            return &row;
    return nullptr;
}

}  // namespace

// Returns false when the command is not a core one, and true once the call has been answered or
// rejected.
bool run_core_plugin(GtkApp& app, Invoke& call, const Verdict& verdict) {
    const Builtin* row = find_builtin(verdict.plugin, verdict.command);
    if (row == nullptr)
        return false;
    WebWindow* w = nullptr;
    if (row->needs != Needs::nothing) {
        w = app.web_window(call.window);
        // A row is present only when both the window and its view still exist, even for rows that
        // need just the window.
        bool present = w != nullptr && w->window_ != nullptr && w->view_ != nullptr;
        // When a web view is missing, the result is false and the call is treated as an unknown
        // command; rows that need a window are rejected instead.
        if (!present && row->needs == Needs::webview)
            return false;
        if (!present) {
            call.reject_text("the calling window is gone");
            return true;
        }
    }
    // The command is passed on so that handlers shared by several rows, such as emit and app_text,
    // can tell them apart.
    row->run(Call{app, call, verdict.command, w});
    return true;
}

}  // namespace lt::desktop::gtk
