#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace lt::app {

/// The launcher's commands, in the order of the command table.
enum class Command : std::uint8_t {
    login,
    logout,
    products,
    quit_app,
    set_channel,
    set_targets,
    current_user,
    open_web_page,
    library_state,
    pending_update,
    verify_product,
    reveal_product,
    launch_product,
    reveal_log_file,
    helper_approval,
    set_auto_update,
    install_product,
    cancel_download,
    open_store_page,
    copy_diagnostics,
    restart_to_update,
    take_pending_link,
    uninstall_product,
    open_helper_approval,
    set_desktop_shortcut,
    start_browser_sign_in,
    finish_browser_sign_in,
    cancel_browser_sign_in,
};
inline constexpr std::size_t command_count = 28;

/// Inline bodies run on the main thread before the dispatcher returns; task bodies run on the
/// task pool and answer when they finish.
enum class Mode : std::uint8_t { inline_body, task };

/// One argument of a command, taken by its key. The first six come from the application (the
/// handle and state objects); the rest are values the front-end sends.
enum class Arg : std::uint8_t {
    app,
    api,
    library,
    pending_link,     ///< the link waiting for the front-end
    pending_sign_in,  ///< the browser sign-in waiting for its code
    pending_update,   ///< the downloaded launcher update waiting for a restart
    slug,
    channel,
    targets,
    enabled,
    path,
    code,
    email,
    password,
    skip_update,
};

/// The key an argument is taken by ("skipUpdate" is the one camelCase key; every pending state
/// is "pending").
std::string_view arg_key(Arg arg);

/// Whether the front-end sends the argument (false: the application supplies it).
inline bool is_value_arg(Arg arg) {
    return arg >= Arg::slug;
}

struct CommandEntry {
    Command command;
    std::string_view name;
    Mode mode;
    std::array<Arg, 4> arg_storage;
    std::uint8_t arg_count;

    std::span<const Arg> args() const { return {arg_storage.data(), arg_count}; }
};

/// The whole table, indexed by Command.
std::span<const CommandEntry, command_count> command_table();

inline const CommandEntry& entry_of(Command command) {
    return command_table()[static_cast<std::size_t>(command)];
}

/// The command spelled exactly `name` (case-sensitive, whole name), or null.
const CommandEntry* find_command(std::string_view name);

}  // namespace lt::app
