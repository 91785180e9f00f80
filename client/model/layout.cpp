#include "client/model/layout.h"

#include "client/model/compact_internal.h"

namespace lt::model {

using detail::append_compact;

Result<void> serialize_channel_build(std::string& out, const ChannelBuild& build) {
    return json::write_json(out, build, json::Style::compact);
}

void serialize_windows_install(std::string& out, const WindowsInstall& layout) {
    append_compact(out, layout);
}

void serialize_windows_app_dir(std::string& out, const WindowsAppDir& dir) {
    append_compact(out, dir);
}

void serialize_windows_shortcut(std::string& out, const WindowsShortcut& shortcut) {
    append_compact(out, shortcut);
}

void serialize_windows_uninstall_entry(std::string& out, const WindowsUninstallEntry& entry) {
    append_compact(out, entry);
}

void serialize_applied(std::string& out, const Applied& applied) {
    append_compact(out, applied);
}

bool deserialize_channel_build(json::Reader& r, ChannelBuild& out) {
    return json::read(r, out);
}

bool deserialize_windows_install(json::Reader& r, WindowsInstall& out) {
    return json::read(r, out);
}

bool deserialize_opt_windows_install(json::Reader& r, std::optional<WindowsInstall>& out) {
    return json::read(r, out);
}

bool deserialize_applied(json::Reader& r, Applied& out) {
    return json::read(r, out);
}

Result<Applied> parse_applied(std::string_view text) {
    return json::from_json<Applied>(text);
}

}  // namespace lt::model
