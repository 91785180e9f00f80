#include "client/config/desktop_context.h"

namespace lt::config {

desktop::Context desktop_context(const std::shared_ptr<const AppContext>& context) {
    desktop::Context c;
    c.identifier = context->config.identifier;
    c.product_name = context->config.product_name;
    c.version = context->package.version.to_string();
    c.assets = [context](std::string_view path) { return context->get_asset(path); };
    c.judge = [context](std::string_view name, const desktop::Caller& caller) {
        return judge_command(context->permissions, name, caller);
    };
    c.default_icon = context->default_window_icon;
    // Each carries the whole library or the whole catalogue: a page that is behind needs only
    // the newest (a burst of jobs sends several snapshots a second).
    c.merged_events = {"library", "products"};
    return c;
}

}  // namespace lt::config
