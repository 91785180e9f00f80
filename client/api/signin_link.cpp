#include "client/api/signin_link.h"

#include <fmt/format.h>

#include "client/api/log_internal.h"
#include "client/api/model_interim.h"

namespace lt::api {

void browser_sign_in_from_link(SignInShell& shell, SignInContext& context,
                               BrowserSignIn& pending, const std::string& code,
                               const std::string& state) {
    Result<model::Me> outcome = check_pending_sign_in(pending, state).and_then(
        [&](const std::string& verifier) { return exchange_sign_in_code(context, code, verifier); });
    if (outcome) {
        clear_pending_sign_in(pending);
    } else {
        log_warn(log_target_browser_signin,
                 fmt::format("browser sign-in from a link failed ({})", outcome.error().code));
    }

    model::SignInResult result;
    if (outcome) {
        result = model::SignInResult::signed_in(std::move(*outcome));
    } else {
        result = model::SignInResult::failed(outcome.error().code, outcome.error().message);
    }
    shell.emit_to_main("browser-sign-in", model::serialize_sign_in_result(result));
}

}  // namespace lt::api
