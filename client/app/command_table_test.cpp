/*
 * Checks the command table three ways. It compares each command's mode, needs and keys against a
 * list written out by hand. It checks that near-miss spellings are not found by `find_command`. It
 * compares the table with the front-end's TypeScript bridge, read from the file named by
 * LT_BRIDGE_TS through the small parser `bridge_commands`, which has its own test on a fixed
 * source. Keys are compared as strings joined by spaces: in row order for the hand-written list,
 * and sorted for the bridge, whose object fields need not follow the row's order.
 */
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

// Joins with single spaces in the given order: {"slug", "enabled"} gives "slug enabled", and no
// keys give "".
std::string joined(std::span<const std::string_view> keys) {
    std::string out;
    for (std::string_view key : keys) out += (out.empty() ? "" : " ") + std::string(key);
    return out;
}

// The front-end's spelling of every command with its mode, what it needs and its argument keys,
// written out by hand so a slip in the table shows here.
TEST(CommandTable, EveryCommandWithModeNeedsAndKeys) {
    // `keys` holds the expected keys already joined, so they compare directly with `joined`.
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
    const Needs B = Needs::library_in_body;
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
        {"launch_product", T, B, "slug skipUpdate"},
        {"reveal_log_file", T, N, ""},
        {"helper_approval", I, N, ""},
        {"set_auto_update", I, L, "enabled"},
        {"install_product", I, L, "slug"},
        {"cancel_download", T, L, "slug"},
        {"open_store_page", I, L, "slug"},
        {"copy_diagnostics", T, N, ""},
        {"restart_to_update", I, N, ""},
        {"take_pending_link", I, N, ""},
        {"uninstall_product", T, B, "slug"},
        {"open_helper_approval", I, N, ""},
        {"set_desktop_shortcut", I, L, "slug enabled"},
        {"start_browser_sign_in", I, N, ""},
        {"finish_browser_sign_in", T, L, "code"},
        {"cancel_browser_sign_in", I, N, ""},
    };
    // Only listed names are checked here; a row missing from this list is caught by the bridge
    // test, which compares the whole maps.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CommandRow* entry = find_command(row.name);
        // ASSERT ends the test before a null `entry` is dereferenced.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->name, row.name);
        EXPECT_EQ(entry->mode, row.mode);
        EXPECT_EQ(entry->needs, row.needs);
        EXPECT_EQ(joined(entry->keys()), row.keys);
    }
}

TEST(CommandTable, NearMissesAreNotCommands) {
    std::set<std::string> names;
    for (const auto& entry : command_table()) names.insert(std::string(entry.name));
    // `std::string("login\0", 6)` keeps the NUL byte, so the lookup sees six characters and must
    // reject them.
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
        // Every table name begins with a lowercase letter, so the shift gives its capital: "login"
        // becomes "Login".
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        misses.push_back(upper);
        misses.push_back(name + " ");
    }
    for (const auto& miss : misses) {
        SCOPED_TRACE(miss);
        EXPECT_EQ(find_command(miss), nullptr);
    }
}

// Strips spaces, tabs and newlines at both ends. For all-blank text, the first erase empties it;
// then find_last_not_of gives npos, npos + 1 wraps to 0, and erase(0) leaves it empty.
std::string trimmed(std::string text) {
    const char* blank = " \t\n";
    text.erase(0, text.find_first_not_of(blank));
    text.erase(text.find_last_not_of(blank) + 1);
    return text;
}

// The commands of the front-end's bridge (its `Commands` interface) as name -> argument keys in
// sorted order; the framework's own ("plugin:...") are left out. Entries may span lines.
std::map<std::string, std::string> bridge_commands(const std::string& source) {
    std::map<std::string, std::string> out;
    const std::string opening = "export interface Commands {";
    // Without the interface the map is empty, which then fails the comparison with the table.
    const std::size_t start = source.find(opening);
    if (start == std::string::npos)
        return out;
    const std::size_t body = start + opening.size();
    // The body ends at the first newline followed by '}', which is the closing brace at column
    // zero; indented braces inside entries do not end it.
    std::istringstream entries(source.substr(body, source.find("\n}", body) - body));
    std::string entry;
    // Splitting on ']' cuts each entry at its tuple's closing bracket, so an entry spread over
    // lines stays whole. A type such as `InstallTarget[]` cuts its entry early, leaving a piece
    // like "}, null," that holds no '['.
    while (std::getline(entries, entry, ']')) {
        entry = trimmed(entry);
        // The ';' that ended the previous entry begins this piece.
        if (entry.starts_with(";"))
            entry = trimmed(entry.substr(1));
        const std::size_t open = entry.find('[');
        // Pieces without '[' are skipped: the remainder after an inner ']' and the final ";".
        if (entry.empty() || open == std::string::npos)
            continue;
        // A quoted name ('plugin:app|version') may hold a colon.
        const bool quoted = entry[0] == '\'';
        // A quoted name ends at its closing quote; an unquoted one ends at its first colon.
        const std::size_t end = quoted ? entry.find('\'', 1) : entry.find(':');
        const std::string name = entry.substr(quoted ? 1 : 0, end - (quoted ? 1 : 0));
        if (name.starts_with("plugin:"))
            continue;
        std::set<std::string> keys;
        const std::string args = trimmed(entry.substr(open + 1));
        // Only an object argument gives keys; "None" leaves the keys spelled as "".
        if (args.starts_with("{")) {
            // Takes the text up to the first '}', or to the piece's end when an inner ']' cut it
            // first: "{ slug: string; targets: InstallTarget[" still yields slug and targets.
            std::istringstream fields(args.substr(1, args.find('}') - 1));
            std::string field;
            while (std::getline(fields, field, ';')) {
                field = trimmed(field);
                // A field's key is the trimmed text before its first colon.
                if (const std::size_t colon = field.find(':'); colon != std::string::npos)
                    keys.insert(trimmed(field.substr(0, colon)));
            }
        }
        std::string spelled;
        // The set iterates in sorted order, so the keys are spelled sorted.
        for (const std::string& key : keys) spelled += (spelled.empty() ? "" : " ") + key;
        out[name] = spelled;
    }
    return out;
}

// The front-end calls exactly the launcher's commands, each with the keys its row takes.
TEST(CommandTable, TheBridgeTypesMatchTheTable) {
    // ASSERT_TRUE ends the test if the file does not open and prints its path.
    std::ifstream file(LT_BRIDGE_TS);
    ASSERT_TRUE(file) << LT_BRIDGE_TS;
    std::stringstream source;
    source << file.rdbuf();
    const std::map<std::string, std::string> bridge = bridge_commands(source.str());

    std::map<std::string, std::string> native;
    for (const CommandRow& row : command_table()) {
        // Sorting makes row order irrelevant: launch_product's "slug skipUpdate" is spelled
        // "skipUpdate slug", because 'k' sorts before 'l'.
        std::set<std::string> keys(row.keys().begin(), row.keys().end());
        std::string spelled;
        for (const std::string& key : keys) spelled += (spelled.empty() ? "" : " ") + key;
        native[std::string(row.name)] = spelled;
    }
    // Map equality catches a command on either side alone as well as differing keys.
    EXPECT_EQ(bridge, native);
}

TEST(CommandTable, TheBridgeReaderTakesNamesAndKeys) {
    // The source covers an object argument, a "None" argument, a quoted framework name with a
    // colon, and an entry over several lines whose type holds its own ']'.
    const std::string source = R"(export interface Commands {
  login: [{ email: string; password: string }, Me];
  logout: [None, null];
  'plugin:app|version': [None, string];
  set_targets: [
    { slug: string; targets: InstallTarget[] },
    null,
  ];
}
)";
    EXPECT_EQ(bridge_commands(source),
              (std::map<std::string, std::string>{
                  {"login", "email password"}, {"logout", ""}, {"set_targets", "slug targets"}}));
}

}  // namespace
}  // namespace lt::app
