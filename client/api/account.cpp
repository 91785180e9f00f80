/*
 * Turns the account site's answers into a signed-in user. exchange_sign_in_code posts a browser
 * code and its verifier, then passes the answer to read_account_reply, which sorts it into a login
 * response or an error. A good reply goes to finish_sign_in, which stores the token and user and
 * then wakes the update check. It then asks fetch_me who the user is, and falls back to
 * me_from_account_user when the release server fails with anything but unauthorized. A session
 * that can't be stored is ended at the site through end_site_session.
 */
#include "client/api/account.h"

#include <fmt/format.h>

#include "client/api/log_targets.h"
#include "client/api/release.h"
#include "client/api/session.h"
#include "core/json/writer.h"

namespace lt::api {

Result<model::LoginResponse> read_account_reply(http::HttpExchange answer) {
    // With no status, no answer arrived, so the body holds the transport error; the test at the
    // end shows a refused connection becoming {network, couldn't reach the Loomtide servers}.
    if (!answer.status)
        return fail(http::command_error(std::move(answer.body).error()));
    const int status = *answer.status;
    const bool success = status >= 200 && status <= 299;

    // A 2xx answer whose body couldn't be read is an error. A non-2xx answer with no body falls
    // through to the generic failure below.
    if (!answer.body) {
        if (success)
            return fail(http::command_error(std::move(answer.body).error()));
    } else if (success) {
        auto response = model::parse_login_response(*answer.body);
        if (!response)
            return fail(http::decode_error(response.error().message));
        return std::move(*response);
    } else if (auto failure = model::parse_failure(*answer.body)) {
        return fail(std::move(failure->error.code), std::move(failure->error.message));
    }
    return fail("http", fmt::format("unexpected response from the account server: {}",
                                    http::status_text(status)));
}

bool failure_written_by_site(const http::HttpExchange& answer) {
    // Repeats the non-2xx test of read_account_reply on a borrowed exchange. Callers must ask this
    // first, since read_account_reply takes the exchange by move.
    return answer.body && answer.status && (*answer.status < 200 || *answer.status > 299) &&
           model::parse_failure(*answer.body).has_value();
}

std::string sign_in_failure_for_log(const ApiError& error, bool written_by_site) {
    return written_by_site ? error.code : to_text(error);
}

model::Me me_from_account_user(const model::Credentials& credentials) {
    model::Me me;
    me.user_id = credentials.user.id;
    me.email = credentials.user.email;
    me.display_name = credentials.user.display_name;
    // An exact comparison: "Admin", "ADMIN" and "admin " are not staff.
    me.staff = credentials.user.role == "admin";
    return me;
}

void end_site_session(const ApiClient& client, const model::Credentials& session,
                      std::chrono::milliseconds timeout) {
    http::HttpRequest request;
    request.method = "POST";
    request.url = client.account_url + "/api/v1/auth/logout";
    request.headers.push_back({"Authorization", "Bearer " + session.token});
    request.credentials = true;
    request.timeout = timeout;
    request.max_body = client.limits.account;
    http::HttpExchange answer = client.http.exchange(request);
    const std::string& email = session.user.email;
    // Without a status the site was never reached. The session still counts as ended here, so this
    // only logs; nothing is returned or retried.
    if (!answer.status) {
        LT_LOG_INFO(log_target_account, "signed out {} locally (website unreachable: {})", email,
                    answer.body.error().message);
        return;
    }
    const int status = *answer.status;
    if (status >= 200 && status <= 299)
        LT_LOG_INFO(log_target_account, "signed out {}", email);
    else
        LT_LOG_INFO(log_target_account, "signed out {} (the website answered {})", email,
                    http::status_text(status));
}

Result<model::Me> finish_sign_in(SignInServices& context, model::LoginResponse response) {
    model::Credentials credentials;
    credentials.token = std::move(response.session_token);
    credentials.user = std::move(response.user);

    // The session is ended at the site within site_sign_out_timeout. The error is logged first and
    // then returned, so the caller sees the storage failure, not the sign-out outcome.
    if (auto stored = store_credentials(context.credentials, credentials); !stored) {
        Error error = log_command_failure("saving the session to the keychain", stored.error());
        end_site_session(context.client, credentials, site_sign_out_timeout);
        return fail(std::move(error));
    }

    // Reached only once the session is stored. A failed store returns above without a wake-up,
    // which the keychain test checks.
    context.update_check.notify();

    // Reads the session back from the store rather than using the local credentials.
    auto me = fetch_me(context.client, context.credentials);
    if (me)
        return std::move(*me);
    // A rejection of the new session fails the sign-in. Any other error, such as an unreachable
    // release server, is answered from the account record.
    if (me.error().code == "unauthorized")
        return fail(std::move(me.error()));
    return me_from_account_user(credentials);
}

Result<model::Me> exchange_sign_in_code(SignInServices& context, std::string_view code,
                                        std::string_view verifier) {
    std::string body;
    json::Writer writer(body, json::Style::compact);
    writer.begin_object();
    writer.key("code");
    writer.string(code);
    writer.key("codeVerifier");
    writer.string(verifier);
    writer.end_object();
    http::HttpRequest request =
        http::HttpRequest::post(context.client.account_url + "/api/v1/auth/launcher/exchange",
                                std::move(body), "application/json");
    request.credentials = true;
    request.max_body = context.client.limits.account;
    http::HttpExchange answer = context.client.http.exchange(request);
    // Must run before read_account_reply below moves the exchange away. It decides whether the log
    // shows only the error code or the full error text.
    const bool site_words = failure_written_by_site(answer);
    auto response = read_account_reply(std::move(answer));
    if (!response) {
        LT_LOG_WARN(log_target_account, "browser sign-in failed: {}",
                    sign_in_failure_for_log(response.error(), site_words));
        return fail(std::move(response.error()));
    }
    LT_LOG_INFO(log_target_account, "signed in with the browser as {} (role {})",
                response->user.email, response->user.role);
    return finish_sign_in(context, std::move(*response));
}

}  // namespace lt::api
