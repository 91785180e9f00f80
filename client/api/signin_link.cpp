#include "client/api/signin_link.h"

#include <fmt/format.h>

#include "client/api/log_targets.h"
#include "core/json/json.h"

namespace lt::api {

std::string sign_in_result_json(const Result<model::Me>& outcome) {
    std::string out;
    json::Writer w(out, json::Style::compact);
    w.begin_object();
    w.key("status");
    if (outcome) {
        w.string("signed_in");
        w.key("user");
        json::Codec<model::Me>::write(w, *outcome);
    } else {
        w.string("failed");
        w.key("code");
        w.string(outcome.error().code);
        w.key("message");
        w.string(outcome.error().message);
    }
    w.end_object();
    return out;
}

void browser_sign_in_from_link(AppHost& host, SignInContext& context, BrowserSignIn& pending,
                               const std::string& code, const std::string& state) {
    Result<model::Me> outcome =
        check_pending_sign_in(pending, state).and_then([&](const std::string& verifier) {
            return exchange_sign_in_code(context, code, verifier);
        });
    if (outcome) {
        clear_pending_sign_in(pending);
    } else {
        LT_LOG_WARN(log_target_browser_signin, "browser sign-in from a link failed ({})",
                    outcome.error().code);
    }

    // One step on the main thread, so the window is forward when the page hears the event.
    host.post_to_main([&host, payload = sign_in_result_json(outcome)]() mutable {
        host.show_main_window();
        host.emit("browser-sign-in", std::move(payload));
    });
}

}  // namespace lt::api
