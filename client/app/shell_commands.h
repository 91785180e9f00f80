#pragma once

#include "client/api/account.h"
#include "client/api/api_client.h"
#include "client/api/browser_signin.h"
#include "client/app/dispatch.h"
#include "client/app/quit_guard.h"
#include "client/links/links.h"
#include "client/updater/updater.h"

namespace lt::app {

/// Fills the bodies of the shell's own commands: quit_app, reveal_log_file, take_pending_link and
/// the two approval commands, which have no work to do here (helper_approval answers false,
/// open_helper_approval null). The references must live as long as the bodies.
void wire_shell_bodies(Bodies& bodies, AppHost& app, QuitGuard& guard, links::PendingLink& pending);

/// Fills the bodies of the account commands whose work is the API module's: open_web_page,
/// start_browser_sign_in and cancel_browser_sign_in.
void wire_account_bodies(Bodies& bodies, AppHost& app, const api::ApiClient& client,
                         api::BrowserSignIn& pending);

/// Fills pending_update and restart_to_update. A restart ends running jobs as quitting would, so
/// while any run it only asks the front-end to confirm ("confirm-quit") and answers `busy`; the
/// dialog's confirmation (quit_app) then restarts into the update.
void wire_update_bodies(Bodies& bodies, QuitGuard& guard, updater::UpdaterContext& updates);

/// Starts, as a task of its own, the browser sign-in that a return link completes. When it has
/// finished, the main window is brought forward before the page hears "browser-sign-in".
void start_sign_in_from_link(AppHost& app, api::SignInContext context, api::BrowserSignIn& pending,
                             links::SignInLink link);

}  // namespace lt::app
