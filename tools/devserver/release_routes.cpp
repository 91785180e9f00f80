// The release server: the catalogue with what the account owns, install answers, the user.

#include <fmt/format.h>

#include <algorithm>

#include "core/ascii.h"
#include "core/fs.h"
#include "tools/devserver/routes.h"

namespace lt::devserver {

namespace {

// Looks up the session for the request's bearer token. When there is none, including while
// sessions are rejected, it has already written the 401 answer, so callers only need to return on
// null.
const Account* signed_in(DevState& state, const httplib::Request& req, httplib::Response& res) {
    const Account* account = state.session_account(bearer_token(req));
    if (account == nullptr)
        send_json(res, 401, api_error_body("unauthorized", "your session has ended"));
    return account;
}

// True only for 1 to 100 ASCII letters, digits, '-' or '_'. Because '/' and '.' are excluded, a
// name used as a path component stays one file name inside its folder: "beta" passes, while "../x"
// and "" fail.
bool is_plain_name(std::string_view text) {
    if (text.empty() || text.size() > 100)
        return false;
    for (char c : text)
        if (!is_ascii_alnum(c) && c != '-' && c != '_')
            return false;
    return true;
}

}  // namespace

// Each handler captures the state and context by reference, so both must outlive the server.
void add_release_routes(httplib::Server& server, RouteContext& context) {
    DevState& state = context.state;

    server.Get("/v1/me", [&state](const httplib::Request& req, httplib::Response& res) {
        const Account* account = signed_in(state, req, res);
        if (account == nullptr)
            return;
        json::Value::Object me;
        me.emplace_back(json::Text::own("user_id"), json::Value::string(account->id));
        me.emplace_back(json::Text::own("email"), json::Value::string(account->email));
        me.emplace_back(
            json::Text::own("display_name"),
            account->display_name ? json::Value::string(*account->display_name) : json::Value());
        // staff is derived and is true only when the role is exactly "admin". display_name becomes
        // JSON null when the account has none.
        me.emplace_back(json::Text::own("staff"), json::Value::boolean(account->role == "admin"));
        send_json(res, 200, json::Value::object(std::move(me)));
    });

    server.Get(
        "/v1/products", [&state, &context](const httplib::Request& req, httplib::Response& res) {
            const Account* account = signed_in(state, req, res);
            if (account == nullptr)
                return;
            // Read again at each request: a test may publish a build while launchers run.
            json::Value products = state.data().products;
            // The file replaces the products loaded at start only when it reads, parses, is an
            // array and every element is an object. In any other case the loaded products are
            // served.
            if (auto text = read_file(state.data().root / "products.json"))
                if (auto now = json::Value::parse(*text);
                    now && now->type() == json::Value::Type::array &&
                    std::all_of(now->as_array().begin(), now->as_array().end(),
                                [](const json::Value& product) {
                                    return product.type() == json::Value::Type::object;
                                }))
                    products = std::move(*now);
            // Each product gets an owned flag, found by looking up its string slug in the
            // account's owns set.
            for (json::Value& product : products.as_array()) {
                const bool owned = account->owns.count(string_member(product, "slug")) > 0;
                auto& members = product.as_object();
                // Any owned member already in the data is removed first, so each object ends up
                // with exactly one owned member, the computed one, at its end.
                std::erase_if(members, [](const auto& m) { return m.first.view() == "owned"; });
                members.emplace_back(json::Text::own("owned"), json::Value::boolean(owned));
            }
            // Every "{{server}}" in the serialized text becomes the server's base URL, which is
            // known only once the server is bound.
            res.set_content(fill_server(to_json(products), context.base_url()), "application/json");
        });

    server.Get(R"(/v1/products/([^/]+)/install)", [&state, &context](const httplib::Request& req,
                                                                     httplib::Response& res) {
        const Account* account = signed_in(state, req, res);
        if (account == nullptr)
            return;
        // The slug comes from the path's capture group, which cannot contain '/'. The channel
        // comes from the query and is empty when absent, which is_plain_name rejects.
        const std::string slug = req.matches[1];
        const std::string channel = req.get_param_value("channel");
        // Both names are checked before a file path is built from them, and a bad name answers 404
        // just like an unknown product.
        if (!is_plain_name(slug) || !is_plain_name(channel)) {
            send_json(res, 404, api_error_body("not_found", "no such product"));
            return;
        }
        // Ownership is checked before any file is read, so a slug the account doesn't own answers
        // 403 whether or not a build exists.
        if (account->owns.count(slug) == 0) {
            send_json(
                res, 403,
                api_error_body("not_owned", fmt::format("your account doesn't own {}", slug)));
            return;
        }
        // The answer is the stored file installs/<slug>/<channel>.json, sent unchanged apart from
        // the {{server}} fill. A file that can't be read answers 404.
        auto text = read_file(state.data().root / "installs" / slug / (channel + ".json"));
        if (!text) {
            send_json(res, 404,
                      api_error_body("not_found", fmt::format("no {} build of {}", channel, slug)));
            return;
        }
        res.set_content(fill_server(std::move(*text), context.base_url()), "application/json");
    });
}

}  // namespace lt::devserver
