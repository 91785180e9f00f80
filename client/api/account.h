#pragma once

#include <chrono>
#include <string_view>

#include "client/api/api_client.h"
#include "client/api/error.h"
#include "client/model/account.h"
#include "core/clock.h"
#include "platform/credentials.h"

namespace lt::api {

/// What completing a sign-in touches: the servers, the stored session, and the library's
/// update check, woken once so that it fetches the catalogue for the new user at once.
struct SignInServices {
    const ApiClient& client;
    platform::CredentialStore& credentials;
    Notify& update_check;
};

/// Reads an account-site answer: a 2xx body as LoginResponse, any other status as the site's
/// {"error": {code, message}} passed on unchanged, or {http, "unexpected response from the
/// account server: 502 Bad Gateway"} when that body does not read. A failure before any
/// answer goes through `http::command_error`. No session is touched.
[[nodiscard]] Result<model::LoginResponse> read_account_reply(http::HttpExchange answer);

/// How a failed sign-in is written to the log: the error's text form when the launcher made
/// it, only the code when the account site wrote it, since the site's words may repeat what
/// was sent to it (a password, a sign-in code).
std::string sign_in_failure_for_log(const ApiError& error, bool written_by_site);

/// Whether `answer` is a failure the account site wrote itself: a status outside 200-299 with
/// its {"error": {code, message}} body.
bool failure_written_by_site(const http::HttpExchange& answer);

/// How long ending a session at the account site may take: the user waits, and the session
/// ends here whatever the site answers.
inline constexpr std::chrono::seconds site_sign_out_timeout{10};

/// Ends `session` at the account site, within `timeout`, and logs how that went. The site's
/// answer changes nothing else.
void end_site_session(const ApiClient& client, const model::Credentials& session,
                      std::chrono::milliseconds timeout);

/// Stores the session, wakes the update check and asks the release server who the user is.
/// When the release server cannot answer, the account record stands in for it; when it rejects
/// the new session, the sign-in fails with `unauthorized` and no session remains. When the
/// session can't be stored, it is ended at the site too: it would stay open there with nothing
/// here to end it.
[[nodiscard]] Result<model::Me> finish_sign_in(SignInServices& context,
                                               model::LoginResponse response);

/// Exchanges a browser sign-in code and its verifier at the account site, then finishes the
/// sign-in. Logs the outcome of the exchange.
[[nodiscard]] Result<model::Me> exchange_sign_in_code(SignInServices& context,
                                                      std::string_view code,
                                                      std::string_view verifier);

/// The user shown in the front-end made from the stored account record; `staff` exactly for
/// the role "admin".
model::Me me_from_account_user(const model::Credentials& credentials);

}  // namespace lt::api
