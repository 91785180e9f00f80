/*
 * Tests the permission pipeline from end to end: the plug-in manifests, the granted set built from
 * them, the verdict `judge_command` gives each call, and `glob_match`. `launcher_set` builds the
 * launcher's set once, and the tests that use it share it. `expected_keys` spells out every full
 * command name that set must allow, so any grant added or dropped makes a test fail. The cases are
 * tables run in loops, and `SCOPED_TRACE` makes a failing row name its command and caller.
 */
#include "client/config/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace lt::config {
namespace {

// A function-local static, so the set is built on the first call and every later call returns that
// same object.
const PermissionSet& launcher_set() {
    static const PermissionSet set = build_permission_set(plugin_manifests());
    return set;
}

// Expands each plug-in's space-separated command list into keys of the form
// "plugin:<plugin>|<command>". For example, "event" with "emit emit_to" gives "plugin:event|emit"
// and "plugin:event|emit_to". The grants test requires exactly 93 such keys.
std::set<std::string> expected_keys() {
    const std::pair<const char*, const char*> groups[] = {
        {"app",
         "bundle_type framework_version identifier name register_listener "
         "remove_listener supports_multiple_windows version"},
        {"event", "emit emit_to listen unlisten"},
        {"image", "from_bytes from_path new rgba size"},
        {"menu",
         "append create_default get insert is_checked is_enabled items new popup "
         "prepend remove remove_at set_accelerator set_as_app_menu "
         "set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
         "set_checked set_enabled set_icon set_text text"},
        {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
        {"resources", "close"},
        {"tray",
         "get_by_id new remove_by_id set_icon set_icon_as_template "
         "set_icon_with_as_template set_menu set_show_menu_on_left_click "
         "set_temp_dir_path set_title set_tooltip set_visible"},
        {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
        {"window",
         "activity_name available_monitors current_monitor cursor_position "
         "get_all_windows inner_position inner_size internal_toggle_maximize "
         "is_always_on_top is_closable is_decorated is_enabled is_focused "
         "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
         "is_resizable is_visible monitor_from_point outer_position outer_size "
         "primary_monitor scale_factor scene_identifier start_dragging theme title"},
    };
    std::set<std::string> keys;
    for (const auto& [plugin, commands] : groups) {
        std::string list = commands;
        std::size_t i = 0;
        // `j` is the next space, or the end of the list. The `j > i` check skips the empty token
        // that a doubled space would leave. `i = j + 1` steps past the separator, and after the
        // last token it passes `list.size()`, which ends the loop.
        while (i < list.size()) {
            std::size_t j = list.find(' ', i);
            if (j == std::string::npos)
                j = list.size();
            if (j > i)
                keys.insert("plugin:" + std::string(plugin) + "|" + list.substr(i, j - i));
            i = j + 1;
        }
    }
    return keys;
}

// For every command a manifest lists, it must have an "allow-" and a "deny-" permission naming
// only that command. `at()` throws when one is missing, and that fails the test. The totals pin
// the whole catalogue: 367 permissions is 2 × 183 + 1.
TEST(PermissionManifests, FollowTheAllowDenyPattern) {
    auto manifests = plugin_manifests();
    ASSERT_EQ(manifests.size(), 14u);
    std::size_t commands = 0, permissions = 0;
    for (std::size_t i = 0; i < manifests.size(); ++i) {
        const auto& m = manifests[i];
        SCOPED_TRACE(m.name);
        if (i > 0) {
            // A strict less-than also rules out two manifests with the same name.
            EXPECT_LT(manifests[i - 1].name, m.name);  // ordered by name
        }
        commands += m.commands.size();
        permissions += m.permissions.size();
        for (const auto& c : m.commands) {
            std::string dashed = c;
            // Underscores become dashes, so "start_dragging" looks up "allow-start-dragging" and
            // "deny-start-dragging".
            for (char& ch : dashed) ch = ch == '_' ? '-' : ch;
            EXPECT_EQ(m.permissions.at("allow-" + dashed).allow, std::vector<std::string>{c});
            EXPECT_EQ(m.permissions.at("deny-" + dashed).deny, std::vector<std::string>{c});
        }
    }
    EXPECT_EQ(commands, 183u);
    EXPECT_EQ(permissions, 367u);
}

// Every allowed key carries exactly one grant: local content, window "main" and no web-view
// patterns. Nothing is denied, and `app_permissions` stays off, so the launcher's own commands
// skip the grant lookup.
TEST(PermissionSet, GrantsExactlyTheCoreDefaultsAndDragging) {
    const auto& set = launcher_set();
    std::set<std::string> keys;
    for (const auto& [key, grants] : set.allowed) {
        keys.insert(key);
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_TRUE(grants[0].local);
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(grants[0].webviews.empty());
    }
    EXPECT_EQ(keys, expected_keys());
    EXPECT_EQ(keys.size(), 93u);
    EXPECT_TRUE(set.denied.empty());
    EXPECT_FALSE(set.app_permissions);
}

// The callers differ from `local_main` in one way each: another window label, the label with
// different case, or remote content. Own commands from local content pass with an empty plugin,
// even names no handler knows. Plug-in commands outside the granted set are refused, and a remote
// caller is refused even for own commands.
TEST(JudgeCommand, FollowsTheGrantedSet) {
    const Caller local_main{true, "app://localhost/index.html", "main", "main"};
    const Caller local_other{true, "app://localhost/index.html", "other", "other"};
    const Caller local_case{true, "app://localhost/index.html", "Main", "Main"};
    const Caller remote_main{false, "https://example.test/", "main", "main"};
    using K = Verdict::Kind;
    struct Case {
        std::string_view name;
        const Caller* caller;
        K kind;
        std::string_view plugin, command;
    };
    const Case cases[] = {
        {"plugin:event|listen", &local_main, K::plugin, "event", "listen"},
        {"plugin:app|version", &local_main, K::plugin, "app", "version"},
        {"plugin:window|start_dragging", &local_main, K::plugin, "window", "start_dragging"},
        {"plugin:window|internal_toggle_maximize", &local_main, K::plugin, "window",
         "internal_toggle_maximize"},
        {"library_state", &local_main, K::own, "", "library_state"},
        {"no_such_command", &local_main, K::own, "", "no_such_command"},  // the handler decides
        {"library_state", &local_other, K::own, "", "library_state"},
        {"plugin:clipboard-manager|write_text", &local_main, K::refused, "", ""},
        {"plugin:opener|open_url", &local_main, K::refused, "", ""},
        {"plugin:opener|reveal_item_in_dir", &local_main, K::refused, "", ""},
        {"plugin:updater|check", &local_main, K::refused, "", ""},
        {"plugin:deep-link|get_current", &local_main, K::refused, "", ""},
        {"plugin:window|set_title", &local_main, K::refused, "", ""},
        {"plugin:window|close", &local_main, K::refused, "", ""},
        {"plugin:app|app_hide", &local_main, K::refused, "", ""},
        {"plugin:event", &local_main, K::refused, "", ""},  // no '|': empty command
        {"plugin:event|", &local_main, K::refused, "", ""},
        {"plugin:app|version", &local_other, K::refused, "", ""},  // only "main" is granted
        {"plugin:app|version", &local_case, K::refused, "", ""},
        {"plugin:app|version", &remote_main, K::refused, "", ""},  // remote: nothing runs
        {"plugin:event|listen", &remote_main, K::refused, "", ""},
        {"library_state", &remote_main, K::refused, "", ""},
        {"quit_app", &remote_main, K::refused, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " from " + std::string(c.caller->window) +
                     (c.caller->local ? " (local)" : " (remote)"));
        // Every row is judged against the shared launcher set, so the table also checks that set's
        // contents.
        Verdict v = judge_command(launcher_set(), c.name, *c.caller);
        EXPECT_EQ(v.kind, c.kind);
        // A refusal's text repeats the name exactly as it was called, e.g. "Command plugin:event|
        // not allowed by ACL".
        if (c.kind == K::refused) {
            EXPECT_EQ(v.refusal, "Command " + std::string(c.name) + " not allowed by ACL");
        } else {
            EXPECT_EQ(v.plugin, c.plugin);
            EXPECT_EQ(v.command, c.command);
        }
    }
}

// A hand-built set. The remote grant matches only origins fitting its pattern, and a local caller
// does not match a grant whose `local` is false. Where the same caller is both denied and allowed
// "plugin:app|name", the call is refused.
TEST(JudgeCommand, RemoteGrantsMatchTheirPattern) {
    PermissionSet set;
    set.allowed["plugin:app|version"].push_back(
        Grant{false, "https://*.example.test/*", {"main"}, {}});
    set.denied["plugin:app|name"].push_back(Grant{true, "", {"*"}, {}});
    set.allowed["plugin:app|name"].push_back(Grant{true, "", {"*"}, {}});
    const Caller good{false, "https://a.example.test/x", "main", "main"};
    const Caller bad{false, "https://evil.test/x", "main", "main"};
    const Caller local{true, "app://localhost/", "main", "main"};
    EXPECT_EQ(judge_command(set, "plugin:app|version", good).kind, Verdict::Kind::plugin);
    EXPECT_EQ(judge_command(set, "plugin:app|version", bad).kind, Verdict::Kind::refused);
    EXPECT_EQ(judge_command(set, "plugin:app|version", local).kind, Verdict::Kind::refused);
    EXPECT_EQ(judge_command(set, "plugin:app|name", local).kind, Verdict::Kind::refused);
}

// Matching is case-sensitive and must cover the whole text: "main" fails on "main2", "*" matches
// the empty text, and "a*b*c" needs the trailing c.
TEST(GlobMatch, MatchesLabels) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true}, {"main", "Main", false},  {"main", "main2", false},
        {"*", "", true},        {"m*", "main", true},     {"m?in", "main", true},
        {"*n", "main", true},   {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace lt::config
