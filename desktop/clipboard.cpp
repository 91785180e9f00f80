// The clipboard plug-in: text on the system clipboard, written on the main thread, kept on
// offer past the end of the application where no clipboard manager takes it.

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "desktop/glib_ptr.h"
#include "desktop/plugins.h"

namespace lt::desktop {

namespace {

// The payload GTK hands back to the callbacks: the offer it belongs to.
struct OfferRef {
    std::shared_ptr<Clipboard::Offer> offer;
};

void offer_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer ref) {
    Clipboard::Offer& offer = *static_cast<OfferRef*>(ref)->offer;
    offer.taken = true;
    gtk_selection_data_set_text(data, offer.text.data(), static_cast<gint>(offer.text.size()));
}

void offer_withdrawn(GtkClipboard*, gpointer ref) {
    auto* offer_ref = static_cast<OfferRef*>(ref);
    offer_ref->offer->owned = false;
    delete offer_ref;
}

std::shared_ptr<Clipboard::Offer> put_on_clipboard(std::string text) {
    auto offer = std::make_shared<Clipboard::Offer>();
    offer->text = std::move(text);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* ref = new OfferRef{offer};
    if (!gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), offer_text,
                                     offer_withdrawn, ref)) {
        delete ref;
        offer->owned = false;
    }
    gtk_target_table_free(targets, count);
    // A clipboard manager, where one runs, takes a copy now and keeps it after we are gone.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
    return offer;
}

}  // namespace

Result<void> Clipboard::write_text(AppHandle& app, std::string text) {
    if (is_main_thread()) {
        offer_ = put_on_clipboard(std::move(text));
        return {};
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if (!app.post_to_main([this, done, text = std::move(text)]() mutable {
            offer_ = put_on_clipboard(std::move(text));
            done->set_value();
        }))
        return fail("clipboard", "the application is ending");
    future.wait();
    return {};
}

void Clipboard::before_exit(AppHandle&) {
    std::shared_ptr<Offer> offer = offer_;
    if (!offer || !offer->owned || offer->taken)
        return;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || gdk_display_supports_clipboard_persistence(display))
        return;  // the manager has its copy
    bool expired = false;
    guint timer = g_timeout_add_seconds(
        static_cast<guint>(hold_limit.count()),
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (offer->owned && !offer->taken && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired)
        g_source_remove(timer);
    // Let the answer to the request that took the text leave before the process does.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    gdk_display_flush(display);
}

std::optional<std::string> Clipboard::read_text() {
    GText text{gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))};
    if (!text)
        return std::nullopt;
    return std::string(text.get());
}

}  // namespace lt::desktop
