#include "desktop/plugins.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "core/check.h"
#include "core/log.h"

namespace lt::desktop {

namespace {
constexpr std::string_view log_target = "desktop";
}  // namespace

// ---------------------------------------------------------------------------------------------
// Single instance

SingleInstance::SingleInstance(Callback on_second_instance)
    : callback_(std::move(on_second_instance)) {}

SingleInstance::~SingleInstance() {
    if (watch_ != 0)
        g_source_remove(watch_);
}

Result<void> SingleInstance::setup(AppHandle& app, const std::vector<std::string>& args) {
    SecondLaunch self;
    self.args = args;
    if (char* cwd = g_get_current_dir()) {
        self.cwd = cwd;
        g_free(cwd);
    }
    LT_ASSIGN_OR_RETURN(auto folder, single_instance_folder(app.identifier()));
    LT_ASSIGN_OR_RETURN(listener_, claim_single_instance(folder, self));
    if (!listener_)
        exit_process(0);  // the running instance has our arguments

    struct Watch {
        SingleInstance* plugin;
        AppHandle* app;
    };
    watch_ = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, listener_->fd(), G_IO_IN,
        +[](gint, GIOCondition, gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            auto connection = w->plugin->listener_->accept_peer();
            if (!connection)
                return G_SOURCE_CONTINUE;
            // A peer may take its time or send nothing at all: read on a thread of its own and
            // come back to the main thread with the launch. The plug-in lives as long as the
            // process, which never destroys it.
            std::thread([plugin = w->plugin, app = w->app, fd = *connection] {
                auto launch = read_launch(fd);
                if (launch && plugin->callback_)
                    app->post_to_main([plugin, app, launch = std::move(*launch)] {
                        plugin->callback_(*app, launch);
                    });
            }).detach();
            return G_SOURCE_CONTINUE;
        },
        new Watch{this, &app}, +[](gpointer data) { delete static_cast<Watch*>(data); });
    return {};
}

// ---------------------------------------------------------------------------------------------
// Opener

Result<void> Opener::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "no application opens this address";
        if (error)
            g_error_free(error);
        return fail("opener", message);
    }
    return {};
}

namespace {

std::string uri_of(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return std::filesystem::is_directory(path) ? path : path.parent_path();
}

// A reveal asked for on the main thread, on its way through the session bus.
struct PendingReveal {
    std::string file_uri;
    std::filesystem::path folder;

    void fall_back() const {
        if (auto opened = Opener::open_url(uri_of(folder)); !opened)
            LT_LOG_WARN(log_target, "couldn't show {}: {}", folder.native(),
                        opened.error().message);
    }
};

void shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingReveal> reveal(static_cast<PendingReveal*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (error)
        g_error_free(error);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    reveal->fall_back();
}

void got_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (error)
        g_error_free(error);
    if (!bus) {
        std::unique_ptr<PendingReveal> reveal(static_cast<PendingReveal*>(data));
        reveal->fall_back();
        return;
    }
    const char* items[] = {static_cast<PendingReveal*>(data)->file_uri.c_str(), nullptr};
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           3000, nullptr, &shown, data);
    g_object_unref(bus);
}

}  // namespace

Result<void> Opener::reveal_path(const std::filesystem::path& path) {
    std::string file_uri = uri_of(path);
    // The file manager's own interface selects the file; without one, open its folder. The
    // main thread never waits on the bus: the answer comes back through its loop.
    if (is_main_thread()) {
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &got_bus,
                  new PendingReveal{std::move(file_uri), folder_of(path)});
        return {};
    }
    GError* error = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        const char* items[] = {file_uri.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""),
            nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
            return {};
        }
    } else if (error) {
        g_error_free(error);
    }
    return open_url(uri_of(folder_of(path)));
}

// ---------------------------------------------------------------------------------------------
// Clipboard

Result<void> Clipboard::write_text(AppHandle& app, std::string text) {
    auto write = [](const std::string& t) {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, t.data(), static_cast<gint>(t.size()));
        gtk_clipboard_store(clipboard);
    };
    if (is_main_thread()) {
        write(text);
        return {};
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if (!app.post_to_main([done, text = std::move(text), write] {
            write(text);
            done->set_value();
        }))
        return fail("clipboard", "the application is ending");
    future.wait();
    return {};
}

std::optional<std::string> Clipboard::read_text() {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text == nullptr)
        return std::nullopt;
    std::string out = text;
    g_free(text);
    return out;
}

}  // namespace lt::desktop
