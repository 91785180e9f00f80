/*
 * Builds the launcher's command table at compile time as a constant array of rows. Each row ties a
 * front-end name to its mode, its needs, its argument keys and a lambda without captures that
 * calls into the actions, API, links, updater or diagnostics code. The small helpers turn a body's
 * model value into the answer's JSON text, so each lambda returns one of the shapes `row` accepts.
 * A static_assert rejects duplicate names, so the first row that `find_command` matches is the
 * only one. `command_table` hands out the array as a span, and `find_command` scans it from the
 * start.
 */
#include "client/app/command_table.h"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "client/actions/account.h"
#include "client/actions/launch.h"
#include "client/actions/launcher_commands.h"
#include "client/actions/library_commands.h"
#include "client/actions/product_list.h"
#include "client/actions/uninstall.h"
#include "client/api/api_client.h"
#include "client/api/browser_signin.h"
#include "client/app/quit_guard.h"
#include "client/diagnostics/copy.h"
#include "client/library/services.h"
#include "client/library/snapshot.h"
#include "client/links/links.h"
#include "client/model/account.h"
#include "client/model/catalogue.h"
#include "client/model/payloads.h"
#include "client/updater/updater.h"

namespace lt::app {

namespace {

using S = CommandServices;
using Text = const std::string&;
using CommandAnswer = Result<std::string>;
// Short aliases for `row`'s mode and needs arguments, so each row fits on a line or two.
constexpr Mode task = Mode::task;
constexpr Mode inl = Mode::inline_body;
constexpr Needs nothing = Needs::nothing;
constexpr Needs library = Needs::library;
constexpr Needs in_body = Needs::library_in_body;

// A body's value written as the answer's JSON by `write`, a serializer of the model.
template <class T, class Write>
CommandAnswer written(const T& value, Write write) {
    // The serializer fills `out`. A serializer that returns void is called plainly; one that
    // returns a result has its failure passed on by LT_TRY.
    std::string out;
    if constexpr (std::is_void_v<decltype(write(out, value))>)
        write(out, value);
    else
        LT_TRY(write(out, value));
    return out;
}

// A failed Result passes its error through without calling `write`; a success goes to the overload
// above.
template <class T, class Write>
CommandAnswer written(Result<T> value, Write write) {
    if (!value)
        return fail(std::move(value.error()));
    return written(*value, write);
}

// An absent user is written as the JSON literal null, not as an error, so `current_user` with
// nobody signed in still succeeds.
void write_user(std::string& out, const std::optional<model::Me>& me) {
    if (me)
        model::serialize_me(out, *me);
    else
        out = "null";
}

// Like `written`, but it uses the generic `json::to_json` serializer instead of a model one.
template <class T>
CommandAnswer json_text(Result<T> value) {
    if (!value)
        return fail(std::move(value.error()));
    return json::to_json(*value);
}

// Adding a row needs one handler parameter after `S&` for each key, in the same order, or `row`
// throws during constant evaluation and the build fails. The test's hand-written list and the
// bridge file must list the same row.
constexpr CommandRow commands[] = {
    row("login", task, library, {"email", "password"},
        [](S& s, Text email, Text password) {
            // Marked `library`, so a call before start-up is rejected by the dispatcher, although
            // this body reaches only the account services.
            return written(actions::login(s.account, email, password), model::serialize_me);
        }),
    row("logout", task, library, {}, [](S& s) { return actions::logout(s.account); }),
    row("products", task, library, {},
        [](S& s) {
            // Dereferencing `s.library` is reached only when it is set, because `Needs::library`
            // rejects the call while it is null.
            return written(actions::refresh_products(s.api, s.credentials, s.library->library),
                           model::serialize_product_list);
        }),
    row("quit_app", inl, nothing, {}, [](S& s) { s.guard.quit_app(); }),
    row("set_channel", inl, library, {"slug", "channel"},
        [](S& s, Text slug, model::Channel channel) {
            // `channel` is read as `model::Channel` before the body runs; a value that does not
            // read is rejected with `rejected_argument`.
            return actions::set_channel(*s.library, slug, channel);
        }),
    row("set_targets", inl, library, {"slug", "targets"},
        [](S& s, Text slug, const std::vector<model::InstallTarget>& targets) {
            return actions::set_targets(*s.library, slug, targets);
        }),
    row("current_user", task, nothing, {},
        [](S& s) { return written(actions::current_user(s.account), write_user); }),
    row("open_web_page", inl, nothing, {"path"},
        [](S& s, Text path) { return api::open_web_page(s.app, s.api, path); }),
    row("library_state", inl, library, {},
        [](S& s) {
            // Runs inline, so the state is read on the main thread in the order of the calls.
            return model::serialize_library_state(library::library_state(s.library->library));
        }),
    row("pending_update", inl, nothing, {},
        [](S& s) { return json::to_json(updater::pending_update(s.updates.pending)); }),
    row("verify_product", inl, library, {"slug"},
        [](S& s, Text slug) { return actions::queue_verify_product(*s.library, slug); }),
    // Waits for the file manager, so it answers what became of the request.
    row("reveal_product", task, library, {"slug"},
        [](S& s, Text slug) { return actions::reveal_product(*s.library, slug); }),
    row("launch_product", task, in_body, {"slug", "skipUpdate"},
        [](S& s, Text slug, bool skip_update) {
            // `in_body` makes `detail::run` answer `unavailable_error` while the library is null,
            // in place of the dispatcher's rejection for `library`.
            return written(actions::launch_product({*s.library}, slug, skip_update),
                           model::serialize_launch_outcome);
        }),
    // Waits for the file manager too.
    row("reveal_log_file", task, nothing, {}, [](S& s) { return actions::reveal_log_file(s.app); }),
    row("helper_approval", inl, nothing, {}, [](S&) { return CommandAnswer("false"); }),
    row("set_auto_update", inl, library, {"enabled"},
        [](S& s, bool enabled) { return actions::set_auto_update(*s.library, enabled); }),
    row("install_product", inl, library, {"slug"},
        [](S& s, Text slug) { return actions::queue_install_product(*s.library, slug); }),
    // Waits for what a stopped job left to be removed (a first install's files, through the
    // helper), so it answers whether that worked.
    row("cancel_download", task, library, {"slug"},
        [](S& s, Text slug) { return actions::cancel_download(*s.library, slug); }),
    row("open_store_page", inl, library, {"slug"},
        [](S& s, Text slug) { return actions::open_store_page(*s.library, slug); }),
    row("copy_diagnostics", task, nothing, {},
        [](S& s) { return json_text(diagnostics::copy_diagnostics(s.app, s.report)); }),
    // While jobs run it only asks the front-end to confirm ("confirm-quit"); the dialog's
    // quit_app then restarts.
    row("restart_to_update", inl, nothing, {},
        [](S& s) {
            // The callback passed on asks the quit guard to confirm, with `QuitAsk::restart`, when
            // jobs are busy. It captures `s` by reference, and the services outlive every call.
            return actions::restart_to_update(
                s.updates, [&s] { return s.guard.confirm_quit_if_busy(QuitAsk::restart); });
        }),
    row("take_pending_link", inl, nothing, {},
        [](S& s) {
            // The pending link is serialized by the model's own writer; its failure becomes the
            // call's error.
            return written(links::take_pending_link(s.pending_link), model::serialize_pending_link);
        }),
    row("uninstall_product", task, in_body, {"slug"},
        [](S& s, Text slug) { return actions::uninstall_product({*s.library}, slug); }),
    row("open_helper_approval", inl, nothing, {}, [](S&) {}),
    row("set_desktop_shortcut", inl, library, {"slug", "enabled"},
        [](S& s, Text slug, bool enabled) {
            // Both arguments are read before the body runs: the slug as text and `enabled` as a
            // bool.
            return actions::set_desktop_shortcut(*s.library, slug, enabled);
        }),
    row("start_browser_sign_in", inl, nothing, {},
        [](S& s) { return api::start_browser_sign_in(s.app, s.api, s.sign_in); }),
    row("finish_browser_sign_in", task, library, {"code"},
        [](S& s, Text code) {
            // Like `login`, it is held back until the library exists, though the body uses the
            // account services.
            return written(actions::finish_browser_sign_in(s.account, code), model::serialize_me);
        }),
    row("cancel_browser_sign_in", inl, nothing, {},
        [](S& s) { api::clear_pending_sign_in(s.sign_in); }),
};

// Compares every pair of rows at compile time; with 28 rows that is 28·27/2 = 378 comparisons.
constexpr bool names_unique() {
    for (std::size_t i = 0; i < std::size(commands); ++i)
        for (std::size_t j = i + 1; j < std::size(commands); ++j)
            if (commands[i].name == commands[j].name)
                return false;
    return true;
}
// A second row with the same name fails the build.
static_assert(names_unique());

}  // namespace

// The span views the static array, so it stays valid for the life of the program.
std::span<const CommandRow> command_table() {
    return commands;
}

// A whole, case-sensitive comparison of lengths and bytes: "login " or "login\0" (six characters)
// never equals "login". The result points into `rows`.
const CommandRow* find_command(std::string_view name, std::span<const CommandRow> rows) {
    for (const CommandRow& row : rows)
        if (row.name == name)
            return &row;
    return nullptr;
}

}  // namespace lt::app
