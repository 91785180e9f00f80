// lt_bare_view: a window with a web view and one line of text, started the way the launcher
// starts its own (the same start environment, painting on the CPU without a GPU, the script
// interpreter, WebKit's default cache model, the window's size and colour), and nothing else.
// The launcher benchmark times and measures it beside the launcher: what this costs is the
// system web view's, what the launcher takes beyond it is ours.
//
//   lt_bare_view        (its window is titled "A bare web view")

#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* page =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
    "html{background:#171717;color:#f5f5f5;font:40px sans-serif}body{margin:48px}</style>"
    "</head><body><p>A bare web view.</p></body></html>";

// A DRM render node this user can open: a GPU to render with (as the launcher decides).
bool has_gpu() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->path().filename().string().starts_with("renderD"))
            continue;
        if (int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC); fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

// The variables the launcher sets for what it and WebKit's processes read as they start, taken
// back once the page's load has started them.
std::vector<const char*> added;

void set(const char* name, const char* value) {
    if (::getenv(name) == nullptr && ::setenv(name, value, 0) == 0)
        added.push_back(name);
}

// Answers whether the view may composite on a GPU.
bool set_start_environment() {
    set("JSC_useJIT", "false");
    set("GLIBC_TUNABLES", "glibc.malloc.trim_threshold=131072");
    if (has_gpu())
        return true;
    set("GDK_GL", "disable");
    set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // WebKit's question for a render node finds no EGL vendor in this process, as in the
    // launcher's.
    constexpr const char* vendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
    if (::getenv(vendors) != nullptr)
        return false;
    void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (egl == nullptr)
        return false;
    using GetDisplay = void* (*)(void*);
    auto get_display = reinterpret_cast<GetDisplay>(::dlsym(egl, "eglGetDisplay"));
    if (get_display != nullptr && ::setenv(vendors, "/dev/null", 0) == 0) {
        get_display(nullptr);
        ::unsetenv(vendors);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const bool accelerate = set_start_environment();
    gtk_init(&argc, &argv);

    // Data and cache folders of its own, as the launcher's view has.
    const std::string data = std::string(g_get_user_data_dir()) + "/lt-bare-view";
    const std::string cache = std::string(g_get_user_cache_dir()) + "/lt-bare-view";
    auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr));
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (!accelerate)
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, "A bare web view");
    gtk_window_set_default_size(window, 1200, 800);
    const GdkRGBA background{0x17 / 255.0, 0x17 / 255.0, 0x17 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #171717; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    webkit_web_view_load_html(view, page, nullptr);
    for (const char* name : added) ::unsetenv(name);
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    gtk_main();
    return 0;
}
