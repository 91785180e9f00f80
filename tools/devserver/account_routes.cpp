// The account site: password sign-in, sign-out, the browser sign-in page and its code exchange.

#include <fmt/format.h>

#include <optional>

#include "core/ascii.h"
#include "tools/devserver/routes.h"

namespace lt::devserver {

namespace {

// Builds {"sessionToken": token, "user": ...}, shared by password sign-in and the code exchange.
json::Value login_response(const Account& account, std::string_view token) {
    json::Value::Object object;
    object.emplace_back(json::Text::own("sessionToken"), json::Value::string(token));
    object.emplace_back(json::Text::own("user"), account_user_json(account));
    return json::Value::object(std::move(object));
}

// Replaces the five characters that are special in HTML text and in quoted attribute values, so an
// echoed parameter can't open a tag or leave an attribute. For example, "<script>" becomes
// "&lt;script&gt;".
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The shape of the launcher's link tokens: 16 to 128 of A-Z a-z 0-9 - _.
bool is_link_token(std::string_view text) {
    if (text.size() < 16 || text.size() > 128)
        return false;
    for (char c : text)
        if (!is_ascii_alnum(c) && c != '-' && c != '_')
            return false;
    return true;
}

// Carries state, challenge and device from the current request into hidden inputs, so the POST
// receives them again. Every echoed value and the problem text pass through html_escape first.
std::string authorize_form(const httplib::Request& req, std::string_view problem) {
    std::string hidden;
    for (const char* key : {"state", "challenge", "device"})
        hidden += fmt::format(R"(<input type="hidden" name="{}" value="{}">)", key,
                              html_escape(req.get_param_value(key)));
    return fmt::format(
        R"(<!doctype html><html><head><meta charset="utf-8"><title>Sign in to Loomtide</title></head>)"
        R"(<body><h1>Sign in to Loomtide</h1><p>Device: {}</p><p class="problem">{}</p>)"
        R"(<form method="post" action="/loomtide/authorize">{})"
        R"(<label>E-mail <input name="email" type="email"></label>)"
        R"(<label>Password <input name="password" type="password"></label>)"
        R"(<button type="submit">Sign in</button></form></body></html>)",
        html_escape(req.get_param_value("device")), html_escape(problem), hidden);
}

std::string handback_page(std::string_view link, std::string_view code) {
    return fmt::format(
        R"(<!doctype html><html><head><meta charset="utf-8"><title>Back to Loomtide</title>)"
        R"(<meta http-equiv="refresh" content="0;url={0}"></head><body>)"
        R"(<p><a id="return" href="{0}">Return to Loomtide</a></p>)"
        R"(<p>Or paste this code into Loomtide: <code id="code">{1}</code></p></body></html>)",
        html_escape(link), html_escape(code));
}

// The request's JSON object, or nullopt after answering 400.
std::optional<json::Value> object_body(const httplib::Request& req, httplib::Response& res) {
    auto body = json::Value::parse(req.body);
    if (!body || body->type() != json::Value::Type::object) {
        send_json(res, 400, failure_body("bad_request", "The request is not valid JSON."));
        return std::nullopt;
    }
    return std::move(*body);
}

}  // namespace

void add_account_routes(httplib::Server& server, RouteContext& context) {
    DevState& state = context.state;

    // A null account from check_password answers 401 invalid_credentials. Success opens a new
    // session and returns its token with the user JSON.
    server.Post("/api/v1/auth/login", [&state](const httplib::Request& req,
                                               httplib::Response& res) {
        auto body = object_body(req, res);
        if (!body)
            return;
        const Account* account =
            state.check_password(string_member(*body, "email"), string_member(*body, "password"));
        if (account == nullptr) {
            send_json(res, 401,
                      failure_body("invalid_credentials", "That e-mail and password don't match."));
            return;
        }
        send_json(res, 200, login_response(*account, state.open_session(*account)));
    });

    server.Post("/api/v1/auth/logout",
                [&state](const httplib::Request& req, httplib::Response& res) {
                    // Answers 204 whatever close_session finds, so an unknown or missing token
                    // looks the same as a live one.
                    state.close_session(bearer_token(req));
                    res.status = 204;
                });

    server.Post("/api/v1/auth/launcher/exchange", [&state](const httplib::Request& req,
                                                           httplib::Response& res) {
        auto body = object_body(req, res);
        if (!body)
            return;
        // A null account from redeem_code, for any reason, answers the same 400 invalid_code.
        const Account* account =
            state.redeem_code(string_member(*body, "code"), string_member(*body, "codeVerifier"));
        if (account == nullptr) {
            send_json(
                res, 400,
                failure_body("invalid_code", "That sign-in code has expired or was already used."));
            return;
        }
        send_json(res, 200, login_response(*account, state.open_session(*account)));
    });

    // The GET form carries no problem text, and state and challenge are checked only when the form
    // is posted.
    server.Get("/loomtide/authorize", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(authorize_form(req, ""), "text/html; charset=utf-8");
    });

    server.Post(
        "/loomtide/authorize", [&state](const httplib::Request& req, httplib::Response& res) {
            const std::string sign_in_state = req.get_param_value("state");
            const std::string challenge = req.get_param_value("challenge");
            // The link's shape is checked before the password. A state outside 16 to 128 token
            // characters, or a challenge that isn't exactly 43 characters long, is refused with
            // 400.
            if (!is_link_token(sign_in_state) || challenge.size() != 43) {
                res.status = 400;
                res.set_content("This sign-in link is not valid; start again from Loomtide.",
                                "text/plain; charset=utf-8");
                return;
            }
            const Account* account =
                state.check_password(req.get_param_value("email"), req.get_param_value("password"));
            if (account == nullptr) {
                res.status = 401;
                // A wrong password re-renders the form with the problem text and the same hidden
                // fields, so the user can retry without a new link.
                res.set_content(authorize_form(req, "That e-mail and password don't match."),
                                "text/html; charset=utf-8");
                return;
            }
            // The link returns the new code together with the caller's state, unchanged, to the
            // launcher.
            const std::string code = state.issue_code(*account, challenge);
            const std::string link =
                fmt::format("loomtide://auth?code={}&state={}", code, sign_in_state);
            res.set_content(handback_page(link, code), "text/html; charset=utf-8");
        });
}

}  // namespace lt::devserver
