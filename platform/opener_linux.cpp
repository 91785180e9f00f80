// On Linux the opener is GIO: the desktop's default handlers, and the file manager's D-Bus
// interface (org.freedesktop.FileManager1) to select a file.

#include <gio/gio.h>

#include <memory>

#include "core/log.h"
#include "core/unique_ptr.h"
#include "platform/opener.h"

namespace lt::platform {

// Declared early because PendingReveal::fall_back calls it.
Result<void> open_url(const std::string& url);

namespace {

constexpr std::string_view log_target = "platform::opener";

// These owners release GObjects, GLib strings and GErrors with the matching GLib free functions.
template <class T>
using GObjectPtr = UniquePtr<T, g_object_unref>;
using GText = UniquePtr<char, g_free>;
using GErrorPtr = UniquePtr<GError, g_error_free>;

std::string file_uri(const std::filesystem::path& path) {
    GObjectPtr<GFile> file{g_file_new_for_path(path.c_str())};
    GText uri{g_file_get_uri(file.get())};
    // If GIO gives no URI, the result is an empty string.
    return uri ? uri.get() : "";
}

// Asks the file manager to select the file; false when no file manager answers.
bool show_items(const std::string& uri) {
    GError* raw = nullptr;
    // The session bus is fetched and the call is made synchronously, so this blocks the calling
    // thread for up to 3000 ms. Any GError is freed and ignored.
    GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw)};
    GErrorPtr error{raw};
    if (!bus)
        return false;
    // The uri list must end in NULL for the ^as format. The call's second, string argument is left
    // empty.
    const char* items[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    // A null reply covers both a missing file manager and an error from it.
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    // For a file this is its parent folder; a folder is opened as it is.
    return std::filesystem::is_directory(path) ? path : path.parent_path();
}

// A reveal asked for on the thread that runs the main loop, on its way through the bus: that
// thread never waits on D-Bus, the answers come back through its loop.
struct PendingReveal {
    std::string uri;
    std::filesystem::path folder;

    void fall_back() const {
        if (auto opened = open_url(file_uri(folder)); !opened)
            LT_LOG_WARN(log_target, "couldn't show {}: {}", folder.native(),
                        opened.error().message);
    }
};

// The callback takes ownership of the PendingReveal, so it is freed on every return. Only a failed
// call triggers the fallback.
void shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingReveal> reveal(static_cast<PendingReveal*>(data));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    GErrorPtr error{raw};
    if (reply != nullptr) {
        g_variant_unref(reply);
        return;
    }
    reveal->fall_back();
}

// On failure the PendingReveal is owned and freed here. On success the same pointer goes on to
// shown, which frees it.
void got_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus{g_bus_get_finish(result, &raw)};
    GErrorPtr error{raw};
    if (!bus) {
        std::unique_ptr<PendingReveal> reveal(static_cast<PendingReveal*>(data));
        reveal->fall_back();
        return;
    }
    const char* items[] = {static_cast<PendingReveal*>(data)->uri.c_str(), nullptr};
    g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1",
                           "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                           "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &shown, data);
}

}  // namespace

Result<void> open_url(const std::string& url) {
    GError* raw = nullptr;
    bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw);
    GErrorPtr error{raw};
    if (!opened)
        return fail("opener", error ? error->message : "no application opens this address");
    return {};
}

Result<void> reveal_path(const std::filesystem::path& path) {
    // This is true only on a thread that owns the default context, such as the one running the
    // main loop. There the reveal reports success at once, and a later failure of the fallback is
    // only logged. Elsewhere the fallback's own result is returned.
    if (g_main_context_is_owner(g_main_context_default())) {
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &got_bus,
                  new PendingReveal{file_uri(path), folder_of(path)});
        return {};
    }
    if (show_items(file_uri(path)))
        return {};
    return open_url(file_uri(folder_of(path)));
}

}  // namespace lt::platform
