// On Linux the opener is GIO: the desktop's default handlers, and the file manager's D-Bus
// interface (org.freedesktop.FileManager1) to select a file.

#include <gio/gio.h>

#include <memory>

#include "platform/opener.h"

namespace lt::platform {
namespace {

template <class T>
struct GObjectUnref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeText {
    void operator()(char* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeText>;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string file_uri(const std::filesystem::path& path) {
    GObjectPtr<GFile> file{g_file_new_for_path(path.c_str())};
    GText uri{g_file_get_uri(file.get())};
    return uri ? uri.get() : "";
}

// Asks the file manager to select the file; false when no file manager answers.
bool show_items(const std::string& uri) {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw)};
    GErrorPtr error{raw};
    if (!bus)
        return false;
    const char* items[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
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
    if (show_items(file_uri(path)))
        return {};
    std::filesystem::path folder = std::filesystem::is_directory(path) ? path : path.parent_path();
    return open_url(file_uri(folder));
}

}  // namespace lt::platform
