/*
 * Forwards every GLib, GTK and WebKit message into the process's log, with the message's
 * GLIB_DOMAIN as its target and its GLib level mapped onto one of four levels.
 */
#include <glib.h>

#include <string>

#include "core/log.h"
#include "desktop/gtk_app.h"

namespace lt::desktop::gtk {

// GLib's, GTK's and WebKit's messages go to the process's log under their own domain.
void route_glib_log() {
    g_log_set_writer_func(
        +[](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) -> GLogWriterOutput {
            // A message without a GLIB_DOMAIN field is logged under "glib", and one without
            // MESSAGE is logged with empty text.
            std::string domain = "glib", message;
            for (gsize i = 0; i < n; ++i) {
                std::string_view key = fields[i].key;
                // Only fields with a negative length hold NUL-terminated text; fields with an
                // explicit length are binary and are skipped.
                if (fields[i].length < 0 && fields[i].value) {
                    if (key == "GLIB_DOMAIN")
                        domain = static_cast<const char*>(fields[i].value);
                    else if (key == "MESSAGE")
                        message = static_cast<const char*>(fields[i].value);
                }
            }
            using log::Level;
            // The bits are tested from most to least severe, so the most severe flag decides;
            // debug and any other level fall through to debug.
            Level l = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? Level::error
                      : (level & G_LOG_LEVEL_WARNING)                      ? Level::warn
                      : (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? Level::info
                                                                           : Level::debug;
            log::record(l, domain, message);
            return G_LOG_WRITER_HANDLED;
        },
        nullptr, nullptr);
}

}  // namespace lt::desktop::gtk
