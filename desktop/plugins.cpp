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
    LT_ASSIGN_OR_RETURN(
        listener_, claim_single_instance(single_instance_name(app.identifier(), getuid()), self));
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
            if (auto launch = w->plugin->listener_->accept_one(); launch && w->plugin->callback_)
                w->plugin->callback_(*w->app, *launch);
            return G_SOURCE_CONTINUE;
        },
        new Watch{this, &app}, +[](gpointer data) { delete static_cast<Watch*>(data); });
    return {};
}

void SingleInstance::before_exit(AppHandle&) {
    if (watch_ != 0)
        g_source_remove(watch_);
    watch_ = 0;
    listener_.reset();
}

// ---------------------------------------------------------------------------------------------
// Clipboard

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
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text == nullptr)
        return std::nullopt;
    std::string out = text;
    g_free(text);
    return out;
}

}  // namespace lt::desktop
