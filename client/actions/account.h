#pragma once

// The account actions: password and pasted-code sign-in, sign-out and who is signed in. Whether
// someone is signed in is decided by the stored session alone; the actions keep no state.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/api/account.h"
#include "client/api/api_client.h"
#include "client/api/browser_signin.h"
#include "client/api/error.h"
#include "client/library/library.h"
#include "client/model/account.h"
#include "core/app_host.h"
#include "core/clock.h"
#include "platform/credentials.h"

namespace lt::actions {

/// Sign-out and the start-up check never wait longer than this for the servers: the user
/// waits on them, and both have a sound answer without the server.
inline constexpr std::chrono::seconds account_check_timeout{10};

/// What the account actions use. Any thread may run them at once; none holds a lock across a
/// request.
/// What it shares with completing a sign-in comes first.
struct AccountServices : api::SignInServices {
    api::BrowserSignIn& pending;
    /// Forgets what the signed-in account saw: the catalogue, then the products found on disk.
    std::function<void()> forget_account;
    /// The bound of the sign-out request and of the check of the stored session.
    std::chrono::milliseconds check_timeout = account_check_timeout;
};

/// Signs in with the e-mail (trimmed) and the password (as typed) and stores the session.
[[nodiscard]] Result<model::Me> login(AccountServices& context, std::string_view email,
                                      std::string_view password);

/// True for 16 to 128 characters of A-Z a-z 0-9 '-' '_'.
bool is_sign_in_code(std::string_view code);

/// Finishes the waiting browser sign-in with a code the user pasted. The attempt stays waiting
/// after a failure, so a corrected code can still finish it.
[[nodiscard]] Result<model::Me> finish_browser_sign_in(AccountServices& context,
                                                       std::string_view code);

/// Ends the session at the account site when it can be reached and always here: the stored
/// session is deleted, then the catalogue and the found products are forgotten (also when the
/// deletion failed). Only the credential store can make it fail.
[[nodiscard]] Result<void> logout(AccountServices& context);

/// The reaction to a sign-out, once the session is deleted: a catalogue refresh under way drops
/// its answer, the catalogue is emptied, detection forgets what it found, and the queued jobs
/// stop, their rows saying why (sends "library" when there were any).
void forget_account(AppHost& app, library::Library& library);

/// Who is signed in: the release server's answer, null when nobody is or the server ended the
/// session, and the stored user while the server cannot be asked.
[[nodiscard]] Result<std::optional<model::Me>> current_user(AccountServices& context);

/// Starts, as a task of its own, the browser sign-in that a return link with this code and
/// state completes. When it has finished, the main window is brought forward before the page
/// hears "browser-sign-in". The context must outlive the task.
void start_sign_in_from_link(AppHost& app, AccountServices& context, std::string code,
                             std::string state);

}  // namespace lt::actions
