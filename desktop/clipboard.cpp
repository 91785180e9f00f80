// The clipboard plug-in: text on the system clipboard, written on the main thread.

#include <gtk/gtk.h>

#include <future>

#include "desktop/glib_ptr.h"
#include "desktop/plugins.h"

namespace lt::desktop {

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
    GText text{gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))};
    if (!text)
        return std::nullopt;
    return std::string(text.get());
}

}  // namespace lt::desktop
