#pragma once

#include <string>

#include "client/api/account.h"
#include "client/api/browser_signin.h"

namespace lt::api {

/// The task started for a `loomtide://auth` link whose code and state already have the token
/// shape: checks the state against the pending attempt, exchanges the code, clears the attempt
/// on success, and either way brings the main window forward before `browser-sign-in` reaches
/// it. A failure keeps the attempt and logs only its code.
void browser_sign_in_from_link(AppHost& host, SignInServices& context, BrowserSignIn& pending,
                               const std::string& code, const std::string& state);

}  // namespace lt::api
