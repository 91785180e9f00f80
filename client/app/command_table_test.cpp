#include "client/app/command_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace lt::app {
namespace {

std::string joined(std::span<const std::string_view> keys) {
    std::string out;
    for (std::string_view key : keys) out += (out.empty() ? "" : " ") + std::string(key);
    return out;
}

// The front-end's spelling of every command with its mode, what it needs and its argument keys,
// written out by hand so a slip in the table shows here.
TEST(CommandTable, EveryCommandWithModeNeedsAndKeys) {
    struct Row {
        std::string name;
        Mode mode;
        Needs needs;
        std::string keys;
    };
    const Mode T = Mode::task;
    const Mode I = Mode::inline_body;
    const Needs L = Needs::library;
    const Needs N = Needs::nothing;
    const Row rows[] = {
        {"login", T, L, "email password"},
        {"logout", T, L, ""},
        {"products", T, L, ""},
        {"quit_app", I, N, ""},
        {"set_channel", I, L, "slug channel"},
        {"set_targets", I, L, "slug targets"},
        {"current_user", T, N, ""},
        {"open_web_page", I, N, "path"},
        {"library_state", I, L, ""},
        {"pending_update", I, N, ""},
        {"verify_product", I, L, "slug"},
        {"reveal_product", T, L, "slug"},
        {"launch_product", T, N, "slug skipUpdate"},
        {"reveal_log_file", T, N, ""},
        {"helper_approval", I, N, ""},
        {"set_auto_update", I, L, "enabled"},
        {"install_product", I, L, "slug"},
        {"cancel_download", I, L, "slug"},
        {"open_store_page", I, L, "slug"},
        {"copy_diagnostics", T, N, ""},
        {"restart_to_update", I, N, ""},
        {"take_pending_link", I, N, ""},
        {"uninstall_product", T, N, "slug"},
        {"open_helper_approval", I, N, ""},
        {"set_desktop_shortcut", I, L, "slug enabled"},
        {"start_browser_sign_in", I, N, ""},
        {"finish_browser_sign_in", T, L, "code"},
        {"cancel_browser_sign_in", I, N, ""},
    };
    std::set<std::string> pinned;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pinned.insert(row.name);
        const CommandRow* entry = find_command(row.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->name, row.name);
        EXPECT_EQ(entry->mode, row.mode);
        EXPECT_EQ(entry->needs, row.needs);
        EXPECT_EQ(joined(entry->keys()), row.keys);
    }
    for (const CommandRow& entry : command_table())
        EXPECT_TRUE(pinned.contains(std::string(entry.name)))
            << entry.name << " is not pinned here";
}

TEST(CommandTable, NearMissesAreNotCommands) {
    std::set<std::string> names;
    for (const auto& entry : command_table()) names.insert(std::string(entry.name));
    std::vector<std::string> misses = {"",
                                       "Login",
                                       "LOGIN",
                                       "login ",
                                       " login",
                                       "login\n",
                                       "logi",
                                       "loginx",
                                       "quit-app",
                                       "quitapp",
                                       "cancel_browser_sign_i",
                                       "cancel_browser_sign_inn",
                                       "plugin:app|version",
                                       std::string("login\0", 6)};
    // Every command with one letter's case changed, and with a trailing blank.
    for (const auto& name : names) {
        std::string upper = name;
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        misses.push_back(upper);
        misses.push_back(name + " ");
    }
    for (const auto& miss : misses) {
        SCOPED_TRACE(miss);
        EXPECT_EQ(find_command(miss), nullptr);
    }
}

// The commands of the front-end's bridge (its `Commands` interface) as name -> argument keys in
// sorted order; the framework's own ("plugin:...") are left out.
std::map<std::string, std::string> bridge_commands(const std::string& source) {
    std::map<std::string, std::string> out;
    const std::size_t start = source.find("export interface Commands {");
    if (start == std::string::npos)
        return out;
    std::istringstream lines(source.substr(start));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.find('}') != 0) {
        const std::size_t first = line.find_first_not_of(' ');
        const std::size_t open = line.find('[');
        if (first == std::string::npos || open == std::string::npos)
            continue;
        // A quoted name ('plugin:app|version') may hold a colon.
        const bool quoted = line[first] == '\'';
        const std::size_t end = quoted ? line.find('\'', first + 1) : line.find(':', first);
        if (end == std::string::npos)
            continue;
        const std::string name = line.substr(first + quoted, end - first - quoted);
        if (name.starts_with("plugin:"))
            continue;
        std::set<std::string> keys;
        if (line.compare(open + 1, 1, "{") == 0) {
            const std::string fields = line.substr(open + 2, line.find('}', open) - open - 2);
            std::istringstream parts(fields);
            std::string field;
            while (std::getline(parts, field, ';')) {
                const std::size_t key_end = field.find(':');
                if (key_end == std::string::npos)
                    continue;
                std::string key = field.substr(0, key_end);
                key.erase(0, key.find_first_not_of(' '));
                keys.insert(key);
            }
        }
        std::string spelled;
        for (const std::string& key : keys) spelled += (spelled.empty() ? "" : " ") + key;
        out[name] = spelled;
    }
    return out;
}

// The front-end calls exactly the launcher's commands, each with the keys its row takes.
TEST(CommandTable, TheBridgeTypesMatchTheTable) {
    std::ifstream file(LT_BRIDGE_TS);
    ASSERT_TRUE(file) << LT_BRIDGE_TS;
    std::stringstream source;
    source << file.rdbuf();
    const std::map<std::string, std::string> bridge = bridge_commands(source.str());

    std::map<std::string, std::string> native;
    for (const CommandRow& row : command_table()) {
        std::set<std::string> keys(row.keys().begin(), row.keys().end());
        std::string spelled;
        for (const std::string& key : keys) spelled += (spelled.empty() ? "" : " ") + key;
        native[std::string(row.name)] = spelled;
    }
    EXPECT_EQ(bridge, native);
}

TEST(CommandTable, TheBridgeReaderTakesNamesAndKeys) {
    const std::string source = R"(export interface Commands {
  login: [{ email: string; password: string }, Me];
  logout: [None, null];
  'plugin:app|version': [None, string];
}
)";
    EXPECT_EQ(bridge_commands(source),
              (std::map<std::string, std::string>{{"login", "email password"}, {"logout", ""}}));
}

}  // namespace
}  // namespace lt::app
