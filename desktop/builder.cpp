// The builder: collects plug-ins and hooks, then builds the application.

#include "desktop/gtk_app.h"

namespace lt::desktop {

// Holds what the builder collects until build moves each part into the application. After build,
// the parts are left moved-from.
struct Builder::Parts {
    std::vector<std::shared_ptr<Plugin>> plugins;
    SetupHook setup;
    CommandHandler handler;
    WindowEventHandler window_events;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

// Plug-ins keep the order of these calls, and their setup and before_exit run in that order.
Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
    parts_->plugins.push_back(std::move(plugin));
    return *this;
}

// A later call replaces the earlier hook, and the same holds for the handler setters below.
Builder& Builder::setup(SetupHook hook) {
    parts_->setup = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_->handler = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    parts_->window_events = std::move(handler);
    return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context, int argc, char** argv) {
    std::vector<std::string> args;
    bool automation = false;
    // argv[0] is always kept, even if it equals the switch. Any later copy of the switch is
    // removed and turns automation on.
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && argv[i] == automation_switch)
            automation = true;
        else
            args.emplace_back(argv[i]);
    }
    auto app = std::make_unique<gtk::GtkApp>(std::move(context), std::move(args), automation);
    // If init fails, the application object is destroyed and its error is returned in place of an
    // application.
    LT_TRY(app->init(std::move(parts_->plugins), std::move(parts_->setup),
                     std::move(parts_->handler), std::move(parts_->window_events)));
    return std::unique_ptr<App>(std::move(app));
}

}  // namespace lt::desktop
