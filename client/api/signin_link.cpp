/*
 * Finishes a browser sign-in once its link comes back. The state is checked against the pending
 * attempt and the code is exchanged. The result, success or failure, is then serialized and handed
 * to the main window on the main thread.
 */
#include "client/api/signin_link.h"

#include <fmt/format.h>

#include "client/api/log_targets.h"
#include "client/model/payloads.h"

namespace lt::api {

void browser_sign_in_from_link(AppHost& host, SignInServices& context, BrowserSignIn& pending,
                               const std::string& code, const std::string& state) {
    auto verifier = check_pending_sign_in(pending, state);
    // A state that does not match skips the exchange, and its error becomes the outcome.
    Result<model::Me> outcome =
        verifier ? exchange_sign_in_code(context, code, *verifier) : fail(verifier.error());
    if (outcome) {
        clear_pending_sign_in(pending);
    } else {
        LT_LOG_WARN(log_target_browser_signin, "browser sign-in from a link failed ({})",
                    outcome.error().code);
    }

    std::string payload;
    model::serialize_sign_in_result(
        payload, outcome ? model::SignInResult(model::SignedIn{*outcome})
                         : model::SignInResult(
                               model::SignInFailed{outcome.error().code, outcome.error().message}));
    // One step on the main thread, so the window is forward when the page hears the event.
    host.post_to_main([&host, payload = std::move(payload)]() mutable {
        host.show_main_window();
        host.emit("browser-sign-in", std::move(payload));
    });
}

}  // namespace lt::api
