#include "client/config/desktop_context.h"

namespace lt::config {

desktop::Context desktop_context(std::shared_ptr<const AppContext> context, desktop::LogSink log) {
    desktop::Context c;
    c.identifier = context->config.identifier;
    c.product_name = context->config.product_name;
    c.version = context->package.version.to_string();
    c.assets = [context, log](std::string_view path) -> Result<desktop::Asset> {
        AssetLog asset_log;
        if (log)
            asset_log = [&log](AssetLogLevel level, const std::string& line) {
                log(level == AssetLogLevel::error ? desktop::LogLevel::error
                                                  : desktop::LogLevel::debug,
                    "desktop", line);
            };
        LT_ASSIGN_OR_RETURN(auto asset, context->get_asset(path, asset_log));
        return desktop::Asset{std::move(asset.bytes), std::move(asset.content_type),
                              std::move(asset.csp)};
    };
    c.judge = [context](std::string_view name, const desktop::Caller& caller) {
        Verdict v = judge_command(context->permissions, name,
                                  Caller{caller.local, caller.url, caller.window, caller.webview});
        desktop::Verdict out;
        switch (v.kind) {
            case Verdict::Kind::own:
                out.kind = desktop::Verdict::Kind::own;
                break;
            case Verdict::Kind::plugin:
                out.kind = desktop::Verdict::Kind::plugin;
                break;
            case Verdict::Kind::refused:
                out.kind = desktop::Verdict::Kind::refused;
                break;
        }
        out.plugin = std::move(v.plugin);
        out.command = std::move(v.command);
        out.refusal = std::move(v.refusal);
        return out;
    };
    if (const auto& icon = context->default_window_icon)
        c.default_icon = desktop::Icon{icon->width, icon->height, icon->rgba};
    return c;
}

}  // namespace lt::config
