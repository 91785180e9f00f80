/*
 * Fills a table of command bodies, indexed by the Command enum, with lambdas that keep references
 * to the application host, quit guard, pending link, API client, sign-in state and updater
 * context. Each body takes the call's arguments and answers JSON text or a failure.
 * wire_update_bodies also gives the quit guard its restart action, so a confirmed quit dialog that
 * was opened by restart_to_update restarts into the update instead of exiting.
 */
#include "client/app/shell_commands.h"

#include "client/api/signin_link.h"
#include "core/json/json.h"

namespace lt::app {
namespace {

// A Command value is used directly as the index of its body.
Body& slot(Bodies& bodies, Command command) {
    return bodies[static_cast<std::size_t>(command)];
}

// Lambdas that return through answer deduce Result<std::string> without an explicit return type.
Result<std::string> answer(std::string json) {
    return json;
}

}  // namespace

void wire_shell_bodies(Bodies& bodies, AppHost& app, QuitGuard& guard,
                       links::PendingLink& pending) {
    slot(bodies, Command::quit_app) = [&guard](const CallArgs&) {
        guard.quit_app();
        return answer("null");
    };
    slot(bodies, Command::reveal_log_file) = [&app](const CallArgs&) -> Result<std::string> {
        LT_TRY(reveal_log_file(app));
        return "null";
    };
    // Taking the link empties the slot, so a repeated call answers null.
    slot(bodies, Command::take_pending_link) = [&pending](const CallArgs&) {
        std::string out;
        model::serialize_pending_link(out, links::take_pending_link(pending));
        return answer(std::move(out));
    };
    slot(bodies, Command::helper_approval) = [](const CallArgs&) { return answer("false"); };
    slot(bodies, Command::open_helper_approval) = [](const CallArgs&) { return answer("null"); };
}

void wire_account_bodies(Bodies& bodies, AppHost& app, const api::ApiClient& client,
                         api::BrowserSignIn& pending) {
    slot(bodies, Command::open_web_page) = [&app,
                                            &client](const CallArgs& args) -> Result<std::string> {
        LT_TRY(api::open_web_page(app, client, args.path));
        return "null";
    };
    slot(bodies, Command::start_browser_sign_in) =
        [&app, &client, &pending](const CallArgs&) -> Result<std::string> {
        LT_TRY(api::start_browser_sign_in(app, client, pending));
        return "null";
    };
    slot(bodies, Command::cancel_browser_sign_in) = [&pending](const CallArgs&) {
        api::clear_pending_sign_in(pending);
        return answer("null");
    };
}

void wire_update_bodies(Bodies& bodies, QuitGuard& guard, updater::UpdaterContext& updates) {
    // The same updater routine as the command below; quit_app runs it only when the last
    // confirm-quit dialog was opened by a restart.
    guard.set_restart([&updates] { updater::restart_to_update(updates); });
    slot(bodies, Command::pending_update) = [&updates](const CallArgs&) -> Result<std::string> {
        return json::to_json(updater::pending_update(updates.pending));
    };
    slot(bodies, Command::restart_to_update) = [&guard,
                                                &updates](const CallArgs&) -> Result<std::string> {
        // When jobs run, the guard has already brought the window forward, emitted confirm-quit
        // and remembered the restart; the busy failure tells the caller nothing restarted yet.
        if (guard.confirm_quit_if_busy(QuitAsk::restart))
            return fail("busy", "wait for the current download to finish first");
        updater::restart_to_update(updates);
        // Reached only while the exit is on its way, or when starting again failed.
        return std::string("null");
    };
}

void start_sign_in_from_link(AppHost& app, api::SignInContext context, api::BrowserSignIn& pending,
                             links::SignInLink link) {
    // The link is moved into the task and the context copied, but app and pending are captured by
    // reference and must outlive the task.
    app.spawn([&app, context, &pending, link = std::move(link)]() mutable {
        api::browser_sign_in_from_link(app, context, pending, link.code, link.state);
    });
}

}  // namespace lt::app
