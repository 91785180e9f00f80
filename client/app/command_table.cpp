#include "client/app/command_table.h"

namespace lt::app {
namespace {

constexpr CommandEntry make(Command command, std::string_view name, Mode mode,
                            std::initializer_list<Arg> args) {
    CommandEntry entry{command, name, mode, {}, 0};
    for (Arg a : args) entry.arg_storage[entry.arg_count++] = a;
    return entry;
}

using enum Arg;
using C = Command;
constexpr auto task = Mode::task;
constexpr auto inl = Mode::inline_body;

constexpr std::array<CommandEntry, command_count> table = {
    make(C::login, "login", task, {api, library, email, password}),
    make(C::logout, "logout", task, {api, library}),
    make(C::products, "products", task, {app, api, library}),
    make(C::quit_app, "quit_app", inl, {app}),
    make(C::set_channel, "set_channel", inl, {app, library, slug, channel}),
    make(C::set_targets, "set_targets", inl, {app, library, slug, targets}),
    make(C::current_user, "current_user", task, {api}),
    make(C::open_web_page, "open_web_page", inl, {app, api, path}),
    make(C::library_state, "library_state", inl, {library}),
    make(C::pending_update, "pending_update", inl, {pending_update}),
    make(C::verify_product, "verify_product", inl, {app, library, slug}),
    // Waits for the file manager, so it answers what became of the request.
    make(C::reveal_product, "reveal_product", task, {app, library, slug}),
    make(C::launch_product, "launch_product", task, {app, slug, skip_update}),
    // Waits for the file manager too.
    make(C::reveal_log_file, "reveal_log_file", task, {app}),
    make(C::helper_approval, "helper_approval", inl, {}),
    make(C::set_auto_update, "set_auto_update", inl, {app, library, enabled}),
    make(C::install_product, "install_product", inl, {app, library, slug}),
    make(C::cancel_download, "cancel_download", inl, {app, library, slug}),
    make(C::open_store_page, "open_store_page", inl, {app, library, slug}),
    make(C::copy_diagnostics, "copy_diagnostics", task, {app}),
    make(C::restart_to_update, "restart_to_update", inl, {app}),
    make(C::take_pending_link, "take_pending_link", inl, {pending_link}),
    make(C::uninstall_product, "uninstall_product", task, {app, slug}),
    make(C::open_helper_approval, "open_helper_approval", inl, {}),
    make(C::set_desktop_shortcut, "set_desktop_shortcut", inl, {app, library, slug, enabled}),
    make(C::start_browser_sign_in, "start_browser_sign_in", inl, {app, api, pending_sign_in}),
    make(C::finish_browser_sign_in, "finish_browser_sign_in", task,
         {api, library, pending_sign_in, code}),
    make(C::cancel_browser_sign_in, "cancel_browser_sign_in", inl, {pending_sign_in}),
};

constexpr bool table_in_order() {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (static_cast<std::size_t>(table[i].command) != i)
            return false;
    return true;
}
static_assert(table_in_order());

// Commands grouped by the length of their names, so most unknown names fail on the length alone.
constexpr std::size_t min_name = 5;
constexpr std::size_t max_name = 22;

struct ByLength {
    std::array<std::array<std::uint8_t, 6>, max_name + 1> index{};
    std::array<std::uint8_t, max_name + 1> count{};
};

constexpr ByLength by_length = [] {
    ByLength out;
    for (const auto& entry : table) {
        std::size_t n = entry.name.size();
        out.index[n][out.count[n]++] = static_cast<std::uint8_t>(entry.command);
    }
    return out;
}();

}  // namespace

std::string_view arg_key(Arg arg) {
    switch (arg) {
        case Arg::app:
            return "app";
        case Arg::api:
            return "api";
        case Arg::library:
            return "library";
        case Arg::pending_link:
        case Arg::pending_sign_in:
        case Arg::pending_update:
            return "pending";
        case Arg::slug:
            return "slug";
        case Arg::channel:
            return "channel";
        case Arg::targets:
            return "targets";
        case Arg::enabled:
            return "enabled";
        case Arg::path:
            return "path";
        case Arg::code:
            return "code";
        case Arg::email:
            return "email";
        case Arg::password:
            return "password";
        case Arg::skip_update:
            break;
    }
    return "skipUpdate";
}

std::span<const CommandEntry, command_count> command_table() {
    return table;
}

const CommandEntry* find_command(std::string_view name) {
    std::size_t n = name.size();
    if (n < min_name || n > max_name)
        return nullptr;
    for (std::size_t i = 0; i < by_length.count[n]; ++i) {
        const CommandEntry& entry = table[by_length.index[n][i]];
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

}  // namespace lt::app
