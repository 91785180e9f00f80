/*
 * Builds the command access-control set from built-in plug-in manifests and judges each call
 * against it. plugin_manifests describes each plug-in's commands as allow-/deny- permissions plus
 * a default set. build_permission_set starts from the core manifest's default set and one extra
 * window permission, and resolves them into a map from "plugin:<name>|<command>" to grants for
 * local callers in window "main". judge_command parses a command name and checks denial before
 * allowance, using glob_match on each grant's window, webview and remote-URL patterns.
 */
#include "client/config/permissions.h"

#include <fmt/format.h>

#include <functional>
#include <set>

#include "core/check.h"

namespace lt::config {

namespace {

// Splits on space characters only; runs of spaces produce no empty words, and tabs are not
// separators.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i)
            out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Permission identifiers use dashes where command names use underscores: "set_title" gives
// "set-title".
std::string dashed(std::string command) {
    for (char& c : command)
        if (c == '_')
            c = '-';
    return command;
}

// A manifest with an allow- and a deny- permission per command. `defaults` names commands
// whose allow- permission is in the default set; "*" stands for all of them.
PermissionManifest manifest(std::string name, std::string_view commands,
                            std::string_view defaults) {
    PermissionManifest m;
    m.name = std::move(name);
    m.commands = words(commands);
    for (const auto& c : m.commands) {
        // Each command yields an "allow-" permission that allows it and a "deny-" permission that
        // denies it, with dashed identifiers. The permissions' command lists keep the original
        // underscored name, and that name is what ends up in the command key.
        std::string allow = "allow-" + dashed(c);
        std::string deny = "deny-" + dashed(c);
        m.permissions[allow] = Permission{allow, {c}, {}, {}, {}};
        m.permissions[deny] = Permission{deny, {}, {c}, {}, {}};
    }
    // Only allow- permissions are ever placed in a default set here.
    if (defaults == "*") {
        for (const auto& c : m.commands) m.default_set.push_back("allow-" + dashed(c));
    } else {
        for (const auto& c : words(defaults)) m.default_set.push_back("allow-" + dashed(c));
    }
    return m;
}

constexpr std::string_view window_queries =
    "activity_name available_monitors current_monitor cursor_position get_all_windows "
    "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
    "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
    "is_minimizable is_minimized is_resizable is_visible monitor_from_point outer_position "
    "outer_size primary_monitor scale_factor scene_identifier theme title";

constexpr std::string_view window_changes =
    "center close create destroy hide maximize minimize request_user_attention "
    "set_always_on_bottom set_always_on_top set_background_color set_badge_count "
    "set_badge_label set_closable set_content_protected set_cursor_grab set_cursor_icon "
    "set_cursor_position set_cursor_visible set_decorations set_effects set_enabled set_focus "
    "set_focusable set_fullscreen set_icon set_ignore_cursor_events set_max_size "
    "set_maximizable set_min_size set_minimizable set_overlay_icon set_parent set_position "
    "set_progress_bar set_resizable set_shadow set_simple_fullscreen set_size "
    "set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
    "set_visible_on_all_workspaces show start_dragging start_resize_dragging toggle_maximize "
    "unmaximize unminimize";

constexpr std::string_view app_granted =
    "bundle_type framework_version identifier name register_listener remove_listener "
    "supports_multiple_windows version";

}  // namespace

std::vector<PermissionManifest> plugin_manifests() {
    std::vector<PermissionManifest> all;
    all.push_back(manifest("clipboard-manager",
                           "clear read_html read_image read_text write_html write_image write_text",
                           ""));

    PermissionManifest core;
    core.name = "core";
    // The core manifest has no permissions of its own. Its default set only points at the default
    // sets of the nine core:* manifests, and build_permission_set starts from there.
    for (const char* p :
         {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
        core.default_set.push_back(fmt::format("core:{}:default", p));
    all.push_back(std::move(core));

    // The default set is exactly the app_granted list. The command list is that list plus the
    // remaining names, such as app_hide and exit, which are therefore defined but not granted by
    // default.
    all.push_back(manifest("core:app",
                           fmt::format("{} app_hide app_show default_window_icon exit "
                                       "fetch_data_store_identifiers remove_data_store "
                                       "set_app_theme set_dock_visibility",
                                       app_granted),
                           app_granted));
    all.push_back(manifest("core:event", "emit emit_to listen unlisten", "*"));
    all.push_back(manifest("core:image", "from_bytes from_path new rgba size", "*"));
    all.push_back(manifest(
        "core:menu",
        "append create_default get insert is_checked is_enabled items new popup prepend remove "
        "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
        "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
        "*"));
    all.push_back(manifest("core:path",
                           "basename dirname extname is_absolute join normalize resolve "
                           "resolve_directory",
                           "*"));
    all.push_back(manifest("core:resources", "close", "*"));
    all.push_back(manifest("core:tray",
                           "get_by_id new remove_by_id set_icon set_icon_as_template "
                           "set_icon_with_as_template set_menu set_show_menu_on_left_click "
                           "set_temp_dir_path set_title set_tooltip set_visible",
                           "*"));
    all.push_back(manifest(
        "core:webview",
        "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
        "internal_toggle_devtools print reparent set_webview_auto_resize "
        "set_webview_background_color set_webview_focus set_webview_position set_webview_size "
        "set_webview_zoom webview_close webview_hide webview_position webview_show webview_size",
        "get_all_webviews internal_toggle_devtools webview_position webview_size"));
    // Window queries are granted by default, while window changes exist only as optional
    // permissions; build_permission_set adds start_dragging separately.
    all.push_back(manifest("core:window", fmt::format("{} {}", window_queries, window_changes),
                           window_queries));
    all.push_back(
        manifest("deep-link", "get_current is_registered register unregister", "get_current"));

    PermissionManifest opener =
        manifest("opener", "open_path open_url reveal_item_in_dir", "open_url reveal_item_in_dir");
    Permission urls{"allow-default-urls", {}, {}, {}, {}};
    // The doubled braces are literal braces for fmt, so each entry reads {"url":"mailto:*"}, and
    // so on.
    for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"})
        urls.scope_allow.push_back(fmt::format(R"({{"url":"{}"}})", u));
    opener.permissions[urls.identifier] = urls;
    opener.default_set.push_back(urls.identifier);
    all.push_back(std::move(opener));

    all.push_back(manifest("updater", "check download download_and_install install",
                           "check download install download_and_install"));
    return all;
}

PermissionSet build_permission_set(const std::vector<PermissionManifest>& manifests) {
    // These are pointers into `manifests`, used only during this call. A duplicate name keeps the
    // later manifest.
    std::map<std::string, const PermissionManifest*> by_name;
    for (const auto& m : manifests) by_name[m.name] = &m;

    // Every granted command gets this same grant: local callers in the window named "main".
    Grant grant;
    grant.local = true;
    grant.windows = {"main"};

    PermissionSet set;
    std::set<std::string> seen;
    // Resolves a reference ("core:default", "core:window:allow-start-dragging") relative to
    // `owner` until only permissions remain.
    std::function<void(const PermissionManifest&, const std::string&)> add;
    add = [&](const PermissionManifest& owner, const std::string& ref) {
        const PermissionManifest* m = &owner;
        std::string id = ref;
        // A reference with a ':' names its manifest by everything before the last colon.
        // "core:window:allow-start-dragging" gives manifest "core:window" and id
        // "allow-start-dragging"; "core:default" gives manifest "core" and id "default". A
        // reference without a colon, such as "allow-version", is looked up in `owner`.
        if (auto colon = ref.rfind(':'); colon != std::string::npos) {
            auto it = by_name.find(ref.substr(0, colon));
            LT_CHECK(it != by_name.end(), "permission reference names no manifest");
            m = it->second;
            id = ref.substr(colon + 1);
        }
        // Keyed by manifest and id, so a permission reached twice, or a default set that leads
        // back to itself, is expanded only once.
        if (!seen.insert(m->name + ":" + id).second)
            return;
        if (id == "default") {
            for (const auto& member : m->default_set) add(*m, member);
            return;
        }
        auto p = m->permissions.find(id);
        LT_CHECK(p != m->permissions.end(), "permission reference names no permission");
        // The "core:" prefix is stripped, so the window manifest's start_dragging becomes
        // "plugin:window|start_dragging", while other manifests keep their full name.
        std::string plugin = m->name.starts_with("core:") ? m->name.substr(5) : m->name;
        for (const auto& c : p->second.allow)
            set.allowed[fmt::format("plugin:{}|{}", plugin, c)].push_back(grant);
        for (const auto& c : p->second.deny)
            set.denied[fmt::format("plugin:{}|{}", plugin, c)].push_back(grant);
    };

    // Only manifests reached from core's default set enter the result, so clipboard-manager,
    // deep-link, opener and updater contribute nothing here. Every default set holds only allow-
    // permissions, so `denied` stays empty.
    const PermissionManifest& root = *by_name.at("core");
    add(root, "core:default");
    add(root, "core:window:allow-start-dragging");
    return set;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative wildcard match: '?' takes one character and '*' takes any run. On a mismatch after
    // a '*', the star is retried one character further along the text, tracked by mark. For
    // example, "a*c" against "abbc": the star first takes nothing and 'c' fails at 'b'; it then
    // takes "b" and fails again; it then takes "bb" and 'c' matches.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

namespace {

bool grant_matches(const Grant& g, const Caller& caller) {
    // A local grant accepts only local callers. A remote grant accepts only non-local callers
    // whose URL matches its pattern.
    bool context =
        g.local ? caller.local : (!caller.local && glob_match(g.remote_pattern, caller.url));
    if (!context)
        return false;
    // Windows are tried first, then webviews; one match in either list is enough.
    for (const auto& w : g.windows)
        if (glob_match(w, caller.window))
            return true;
    for (const auto& v : g.webviews)
        if (glob_match(v, caller.webview))
            return true;
    return false;
}

bool any_match(const std::map<std::string, std::vector<Grant>>& map, std::string_view name,
               const Caller& caller) {
    // Lookup is by the exact full command name; patterns apply only inside the grants.
    auto it = map.find(std::string(name));
    if (it == map.end())
        return false;
    for (const auto& g : it->second)
        if (grant_matches(g, caller))
            return true;
    return false;
}

}  // namespace

Verdict judge_command(const PermissionSet& set, std::string_view name, const Caller& caller) {
    Verdict v;
    constexpr std::string_view prefix = "plugin:";
    bool is_plugin = name.starts_with(prefix);
    if (is_plugin) {
        std::string_view rest = name.substr(prefix.size());
        auto bar = rest.find('|');
        // "plugin:app|version" gives plugin "app" and command "version". Without a '|', the whole
        // rest is the plugin and the command is empty.
        v.plugin = std::string(rest.substr(0, bar));
        v.command =
            bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
    } else {
        v.command = std::string(name);
    }

    // A local caller's own, non-plugin command skips both lists unless app_permissions is set.
    if (!is_plugin && caller.local && !set.app_permissions) {
        v.kind = Verdict::Kind::own;
        return v;
    }
    // A matching deny grant refuses even when an allow grant matches, and having no matching allow
    // grant refuses as well.
    if (any_match(set.denied, name, caller) || !any_match(set.allowed, name, caller)) {
        v.kind = Verdict::Kind::refused;
        v.refusal = fmt::format("Command {} not allowed by ACL", name);
        return v;
    }
    v.kind = is_plugin ? Verdict::Kind::plugin : Verdict::Kind::own;
    return v;
}

}  // namespace lt::config
