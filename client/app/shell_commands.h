#pragma once

#include "client/api/api_client.h"
#include "client/api/browser_signin.h"
#include "client/app/app_handle.h"
#include "client/app/dispatch.h"
#include "client/app/quit_guard.h"
#include "client/links/links.h"

namespace lt::app {

/// Fills the bodies of the shell's own commands: quit_app, reveal_log_file, take_pending_link and
/// the two approval commands, which have no work to do here (helper_approval answers false,
/// open_helper_approval null). The references must live as long as the bodies.
void wire_shell_bodies(Bodies& bodies, AppHandle& app, QuitGuard& guard,
                       links::PendingLink& pending);

/// Fills the bodies of the account commands whose work is the API module's: open_web_page,
/// start_browser_sign_in and cancel_browser_sign_in.
void wire_account_bodies(Bodies& bodies, api::SignInShell& shell, const api::ApiClient& client,
                         api::BrowserSignIn& pending);

}  // namespace lt::app
