/*
 * Builds the JSON bodies and reads the request values that the route groups share. to_json writes
 * values compactly, and send_json pairs that text with a status code. The two error builders give
 * the release server's flat {code, message} body and the account site's body, which nests the same
 * object under "error". bearer_token and string_member answer empty instead of failing, and
 * fill_server puts the bound base URL into stored text.
 */
#include "tools/devserver/routes.h"

namespace lt::devserver {

namespace {

json::Value::Member member(std::string_view key, json::Value value) {
    return {json::Text::own(key), std::move(value)};
}

}  // namespace

std::string to_json(const json::Value& value) {
    std::string out;
    json::Writer writer(out, json::Style::compact);
    value.write(writer);
    return out;
}

void send_json(httplib::Response& res, int status, const json::Value& value) {
    res.status = status;
    res.set_content(to_json(value), "application/json");
}

json::Value api_error_body(std::string_view code, std::string_view message) {
    json::Value::Object object;
    object.push_back(member("code", json::Value::string(std::string(code))));
    object.push_back(member("message", json::Value::string(std::string(message))));
    return json::Value::object(std::move(object));
}

json::Value failure_body(std::string_view code, std::string_view message) {
    json::Value::Object object;
    object.push_back(member("error", api_error_body(code, message)));
    return json::Value::object(std::move(object));
}

std::string string_member(const json::Value& object, std::string_view key) {
    if (object.type() != json::Value::Type::object)
        return {};
    const json::Value* value = object.find(key);
    // A missing key and a non-string value both give an empty string, so callers can't tell either
    // apart from a member that really is empty.
    if (value == nullptr || value->type() != json::Value::Type::string)
        return {};
    return std::string(value->as_string());
}

std::string bearer_token(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    // The prefix match is exact and case-sensitive, so "bearer x" gives empty. Everything after
    // "Bearer ", spaces included, is the token.
    if (header.compare(0, prefix.size(), prefix) != 0)
        return {};
    return header.substr(prefix.size());
}

std::string fill_server(std::string text, std::string_view base_url) {
    constexpr std::string_view mark = "{{server}}";
    for (auto pos = text.find(mark); pos != std::string::npos;
         pos = text.find(mark, pos + base_url.size()))
        text.replace(pos, mark.size(), base_url);
    return text;
}

json::Value account_user_json(const Account& account) {
    json::Value::Object object;
    object.push_back(member("id", json::Value::string(account.id)));
    object.push_back(member("email", json::Value::string(account.email)));
    object.push_back(member("displayName", account.display_name
                                               ? json::Value::string(*account.display_name)
                                               : json::Value()));
    object.push_back(member("role", json::Value::string(account.role)));
    return json::Value::object(std::move(object));
}

}  // namespace lt::devserver
