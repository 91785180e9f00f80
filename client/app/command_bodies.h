#pragma once

#include "client/app/dispatch.h"
#include "client/commands/account.h"

namespace lt::app {

/// Fills the bodies of login, logout, current_user and finish_browser_sign_in. The context must
/// live as long as the bodies.
void wire_session_bodies(Bodies& bodies, commands::AccountContext& context);

}  // namespace lt::app
