/*
 * Two plug-ins. SingleInstance claims a per-user name for the application: a later launch hands
 * its arguments and working directory to the running instance and exits, while the first one
 * watches its listener on the GLib main loop and passes each arriving launch to the callback.
 * Clipboard writes text on the main thread, blocking a calling worker until the write is done, and
 * reads text synchronously.
 */
#include "desktop/plugins.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <future>

#include "core/check.h"

namespace lt::desktop {

// ---------------------------------------------------------------------------------------------
// Single instance

SingleInstance::SingleInstance(Callback on_second_instance)
    : callback_(std::move(on_second_instance)) {}

// Removing the source also runs its destroy notify, which deletes the Watch, so the callback can
// no longer reach this plug-in once it is gone.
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
    // A null listener means another instance already holds the name and has been sent these
    // arguments.
    LT_ASSIGN_OR_RETURN(
        listener_, claim_single_instance(single_instance_name(app.identifier(), getuid()), self));
    if (!listener_)
        exit_process(0);  // the running instance has our arguments

    struct Watch {
        SingleInstance* plugin;
        AppHandle* app;
    };
    // The Watch record carries the plug-in and the app into the plain C callback. GLib owns it
    // from here and deletes it through the second lambda when the source is removed.
    watch_ = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, listener_->fd(), G_IO_IN,
        +[](gint, GIOCondition, gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            // Each time the listener fd is readable, at most one launch is accepted. The source
            // stays installed whether or not a launch arrived or a callback is set.
            if (auto launch = w->plugin->listener_->accept_one(); launch && w->plugin->callback_)
                w->plugin->callback_(*w->app, *launch);
            return G_SOURCE_CONTINUE;
        },
        new Watch{this, &app}, +[](gpointer data) { delete static_cast<Watch*>(data); });
    return {};
}

// ---------------------------------------------------------------------------------------------
// Clipboard

Result<void> Clipboard::write_text(AppHandle& app, std::string text) {
    auto write = [](const std::string& t) {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, t.data(), static_cast<gint>(t.size()));
        gtk_clipboard_store(clipboard);
    };
    // GTK clipboard calls belong on the main thread, so a call made there writes directly.
    if (is_main_thread()) {
        write(text);
        return {};
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // The text is moved into the posted task. When the loop no longer takes tasks, the call fails
    // at once instead of waiting forever on the future.
    if (!app.post_to_main([done, text = std::move(text), write] {
            write(text);
            done->set_value();
        }))
        return fail("clipboard", "the application is ending");
    // Blocks this worker until the main thread has written and stored the text.
    future.wait();
    return {};
}

std::optional<std::string> Clipboard::read_text() {
    // Waits on a nested main loop for the clipboard's text and returns an owned copy, which must
    // be freed with g_free. Null, for example when the clipboard holds no text, gives none.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text == nullptr)
        return std::nullopt;
    std::string out = text;
    g_free(text);
    return out;
}

}  // namespace lt::desktop
