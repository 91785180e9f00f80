/*
 * Implements the account actions on top of the stored session and the account and release servers.
 * login posts a compact JSON body to the account site and passes a good reply to finish_sign_in.
 * finish_browser_sign_in checks a pasted code against the pending browser attempt before
 * exchanging it. logout ends the site session when credentials exist, deletes them, then runs the
 * forget_account callback, which clears the catalogue, detection and queued jobs. current_user
 * asks the release server and falls back to the stored user on any failure other than
 * "unauthorized".
 */
#include "client/actions/account.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "client/actions/log_targets.h"
#include "client/api/account.h"
#include "client/api/release.h"
#include "client/api/session.h"
#include "client/api/signin_link.h"
#include "client/library/catalogue.h"
#include "client/library/queue.h"
#include "client/library/snapshot.h"
#include "core/ascii.h"
#include "core/json/writer.h"
#include "core/log.h"
#include "core/text.h"

namespace lt::actions {
namespace {}  // namespace

// Only the e-mail is trimmed; the password goes into the body exactly as passed, and the trimmed
// e-mail is what the failure log names.
Result<model::Me> login(AccountServices& context, std::string_view email,
                        std::string_view password) {
    const std::string_view trimmed = trim_white(email);
    std::string body;
    json::Writer writer(body, json::Style::compact);
    writer.begin_object();
    writer.key("client");
    writer.string("launcher");
    writer.key("email");
    writer.string(trimmed);
    writer.key("password");
    writer.string(password);
    writer.end_object();
    http::HttpRequest request = http::HttpRequest::post(
        context.client.account_url + "/api/v1/auth/login", std::move(body), "application/json");
    request.credentials = true;
    request.max_body = context.client.limits.account;
    http::HttpExchange answer = context.client.http.exchange(request);
    // Read before the exchange is moved into read_account_reply, which leaves answer unusable
    // afterwards.
    const bool site_words = api::failure_written_by_site(answer);
    auto reply = api::read_account_reply(std::move(answer));
    if (!reply) {
        LT_LOG_WARN(log_target_account, "sign-in failed for {}: {}", trimmed,
                    api::sign_in_failure_for_log(reply.error(), site_words));
        return fail(std::move(reply.error()));
    }
    LT_LOG_INFO(log_target_account, "signed in as {} (role {})", reply->user.email,
                reply->user.role);
    return api::finish_sign_in(context, std::move(*reply));
}

// A 15-character code is rejected and a 16-character one of letters, digits, '-' or '_' is
// accepted; a single '.' or space anywhere rejects it.
bool is_sign_in_code(std::string_view code) {
    if (code.size() < 16 || code.size() > 128)
        return false;
    for (char c : code) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_')
            return false;
    }
    return true;
}

Result<model::Me> finish_browser_sign_in(AccountServices& context, std::string_view code) {
    const std::string_view trimmed = trim_white(code);
    if (!is_sign_in_code(trimmed))
        return fail("invalid_code", "That isn't a sign-in code. Copy it again from the browser.");
    // A failure here returns before any code exchange is attempted.
    LT_ASSIGN_OR_RETURN(std::string verifier, api::check_pending_sign_in(context.pending));
    LT_ASSIGN_OR_RETURN(model::Me me, api::exchange_sign_in_code(context, trimmed, verifier));
    // Reached only after a successful exchange, so a failed exchange keeps the attempt pending for
    // a corrected code.
    api::clear_pending_sign_in(context.pending);
    return me;
}

Result<void> logout(AccountServices& context) {
    auto stored = api::load_credentials(context.credentials);
    if (!stored)
        return fail(api::log_command_failure("sign-out", stored.error()));
    // The outer optional holds the load result and the inner one the credentials; the site session
    // is ended only when some are stored, and its outcome is ignored so that local sign-out still
    // proceeds.
    if (*stored)
        api::end_site_session(context.client, **stored, context.check_timeout);
    // The session goes first: a catalogue refresh that starts after the catalogue was emptied
    // must not find it and fill the catalogue again for the previous account.
    auto deleted = api::delete_credentials(context.credentials);
    // Runs whether or not the deletion succeeded; the deletion error is reported only after the
    // account has been forgotten.
    if (context.forget_account)
        context.forget_account();
    if (!deleted)
        return fail(api::log_command_failure("sign-out", deleted.error()));
    return {};
}

void forget_account(AppHost& app, library::Library& library) {
    library::forget_catalogue(library);
    library::clear_detection(library);
    // What the account asked for and hasn't started goes no further without it; the rows stay
    // for Retry after the next sign-in. A job under way meets the sign-out in its own time.
    std::vector<std::string> stopped =
        library::stop_queued_jobs(library, library::stopped_by_sign_out);
    // With no stopped jobs there is nothing to log and no "library" update is sent.
    if (stopped.empty())
        return;
    LT_LOG_INFO(log_target_library, "stopped the queued jobs of {}: you signed out",
                fmt::join(stopped, ", "));
    library::emit_library(app, library);
}

Result<std::optional<model::Me>> current_user(AccountServices& context) {
    auto stored = api::load_credentials(context.credentials);
    if (!stored)
        return fail(api::log_command_failure("reading the stored session", stored.error()));
    if (!*stored) {
        LT_LOG_INFO(log_target_commands, "not signed in");
        return std::optional<model::Me>();
    }
    const model::Credentials& session = **stored;
    // fetch_me with a bound: the front-end waits for this answer before it shows anything.
    auto me = api::decode_body<model::Me>(
        api::release_get(context.client, context.credentials, "/v1/me",
                         context.client.limits.account, context.check_timeout),
        [](std::string_view body) { return model::parse_me(body); });
    if (me) {
        LT_LOG_INFO(log_target_commands, "signed in as {} (stored session)", me->email);
        return std::optional<model::Me>(std::move(*me));
    }
    // Only "unauthorized" counts as an ended session; any other error keeps the user signed in
    // from the stored credentials.
    if (me.error().code == "unauthorized") {
        LT_LOG_INFO(log_target_commands, "the stored session for {} has ended; signed out",
                    session.user.email);
        return std::optional<model::Me>();
    }
    LT_LOG_INFO(log_target_commands, "signed in as {} (offline: {})", session.user.email,
                api::to_text(me.error()));
    return std::optional<model::Me>(api::me_from_account_user(session));
}

void start_sign_in_from_link(AppHost& app, AccountServices& context, std::string code,
                             std::string state) {
    // app and context are captured by reference and must outlive the task, while code and state
    // are moved into it.
    app.spawn([&app, &context, code = std::move(code), state = std::move(state)] {
        api::browser_sign_in_from_link(app, context, context.pending, code, state);
    });
}

}  // namespace lt::actions
