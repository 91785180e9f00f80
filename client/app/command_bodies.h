#pragma once

#include <functional>

#include "client/actions/account.h"
#include "client/actions/catalogue.h"
#include "client/actions/launch.h"
#include "client/actions/uninstall.h"
#include "client/app/dispatch.h"
#include "client/diagnostics/copy.h"
#include "core/app_host.h"

namespace lt::app {

/// Fills the bodies of login, logout, current_user and finish_browser_sign_in. The context must
/// live as long as the bodies.
void wire_session_bodies(Bodies& bodies, actions::AccountContext& context);

/// Fills products; the client, the store and the library must live as long as the body.
void wire_catalogue_body(Bodies& bodies, const api::ApiClient& client,
                         platform::CredentialStore& credentials,
                         std::function<library::Library&()> library);

/// Fills copy_diagnostics; the sources must live as long as the body.
void wire_diagnostics_body(Bodies& bodies, AppHost& app,
                           const diagnostics::DiagnosticsSources& sources);

/// Fills launch_product and uninstall_product. `library` answers the registered library, or
/// null before there is one (the call then answers unavailable); `refresh_detected` starts a
/// detection run without waiting (may be empty); the rest must live as long as the bodies.
void wire_product_bodies(Bodies& bodies, AppHost& app, const api::ApiClient& client,
                         platform::CredentialStore& credentials,
                         std::function<library::Library*()> library,
                         std::function<void()> refresh_detected = {});

}  // namespace lt::app
