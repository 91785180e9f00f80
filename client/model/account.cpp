#include "client/model/account.h"

#include <utility>

#include "client/model/compact_internal.h"

namespace lt::model {

using detail::append_compact;

Result<Me> parse_me(std::string_view body) {
    return json::from_json<Me>(body);
}

Result<LoginResponse> parse_login_response(std::string_view body) {
    return json::from_json<LoginResponse>(body);
}

Result<Failure> parse_failure(std::string_view body) {
    return json::from_json<Failure>(body);
}

Result<Error> parse_api_error(std::string_view body) {
    LT_ASSIGN_OR_RETURN(ErrorBody e, json::from_json<ErrorBody>(body));
    return Error{std::move(e.code), std::move(e.message)};
}

Result<Credentials> deserialize_credentials(std::string_view secret) {
    return json::from_json<Credentials>(secret);
}

void serialize_me(std::string& out, const Me& me) {
    append_compact(out, me);
}

void serialize_credentials(std::string& out, const Credentials& credentials) {
    append_compact(out, credentials);
}

}  // namespace lt::model
