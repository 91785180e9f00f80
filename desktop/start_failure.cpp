// The window that says why the application can't start.

#include <gtk/gtk.h>

#include "desktop/app.h"

namespace lt::desktop {

bool show_start_failure(const std::string& title, const std::string& text) {
    if (!gtk_init_check(nullptr, nullptr))
        return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The text names a path and what to do: let it be copied.
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* l = labels; l != nullptr; l = l->next)
        if (GTK_IS_LABEL(l->data))
            gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
    g_list_free(labels);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

}  // namespace lt::desktop
