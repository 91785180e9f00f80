#include "client/app/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lt::app {
namespace {

// The front-end's spelling of every command with its mode and argument keys, written out by hand
// so a slip in the table shows here.
TEST(CommandTable, EveryCommandWithModeAndKeys) {
    struct Row {
        std::string name;
        Mode mode;
        std::string keys;
    };
    const Mode T = Mode::task;
    const Mode I = Mode::inline_body;
    const Row rows[] = {
        {"login", T, "api library email password"},
        {"logout", T, "api library"},
        {"products", T, "app api library"},
        {"quit_app", I, "app"},
        {"set_channel", I, "app library slug channel"},
        {"set_targets", I, "app library slug targets"},
        {"current_user", T, "api"},
        {"open_web_page", I, "app api path"},
        {"library_state", I, "library"},
        {"pending_update", I, "pending"},
        {"verify_product", I, "app library slug"},
        {"reveal_product", T, "app library slug"},
        {"launch_product", T, "app slug skipUpdate"},
        {"reveal_log_file", T, "app"},
        {"helper_approval", I, ""},
        {"set_auto_update", I, "app library enabled"},
        {"install_product", I, "app library slug"},
        {"cancel_download", I, "app library slug"},
        {"open_store_page", I, "app library slug"},
        {"copy_diagnostics", T, "app"},
        {"restart_to_update", I, "app"},
        {"take_pending_link", I, "pending"},
        {"uninstall_product", T, "app slug"},
        {"open_helper_approval", I, ""},
        {"set_desktop_shortcut", I, "app library slug enabled"},
        {"start_browser_sign_in", I, "app api pending"},
        {"finish_browser_sign_in", T, "api library pending code"},
        {"cancel_browser_sign_in", I, "pending"},
    };
    ASSERT_EQ(std::size(rows), command_count);
    for (std::size_t i = 0; i < command_count; ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const CommandEntry* entry = find_command(row.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(static_cast<std::size_t>(entry->command), i);
        EXPECT_EQ(entry->name, row.name);
        EXPECT_EQ(entry->mode, row.mode);
        std::string keys;
        for (Arg a : entry->args()) keys += (keys.empty() ? "" : " ") + std::string(arg_key(a));
        EXPECT_EQ(keys, row.keys);
    }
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

}  // namespace
}  // namespace lt::app
