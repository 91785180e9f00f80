#pragma once

// Route groups of the development server. Each group registers its handlers in one function;
// the server calls every function of `route_groups` (devserver.cpp) once before it listens.

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "tools/devserver/state.h"

namespace lt::devserver {

struct RouteContext {
    DevState& state;
    /// "http://127.0.0.1:PORT", known once the server is bound.
    std::function<std::string()> base_url;
    /// Bytes a second that chunk downloads share; 0: as fast as they go.
    std::uint64_t chunk_rate = 0;
};

using RouteGroup = void (*)(httplib::Server&, RouteContext&);

void add_account_routes(httplib::Server& server, RouteContext& context);
void add_release_routes(httplib::Server& server, RouteContext& context);
void add_chunk_routes(httplib::Server& server, RouteContext& context);
void add_launcher_routes(httplib::Server& server, RouteContext& context);

// Helpers shared by the groups.

/// Compact JSON text of a value.
std::string to_json(const json::Value& value);
void send_json(httplib::Response& res, int status, const json::Value& value);
/// The release server's error body {"code", "message"}.
json::Value api_error_body(std::string_view code, std::string_view message);
/// The account site's error body {"error": {"code", "message"}}.
json::Value failure_body(std::string_view code, std::string_view message);
/// The text of a member when it is a string, else empty.
std::string string_member(const json::Value& object, std::string_view key);
/// The token of an "Authorization: Bearer ..." header, or empty.
std::string bearer_token(const httplib::Request& req);
/// `text` with every "{{server}}" replaced by `base_url`.
std::string fill_server(std::string text, std::string_view base_url);
/// The account as the account site describes it (id, email, displayName, role).
json::Value account_user_json(const Account& account);

}  // namespace lt::devserver
