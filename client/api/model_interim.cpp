/*
 * Parses and writes the account records through the json Record and Enum descriptions in the
 * header, so field names and which fields are required or defaulted are decided there; only the
 * sign-in event payload is written by hand.
 */
#include "client/api/model_interim.h"

namespace lt::model {

namespace {

template <class T>
std::string compact(const T& value) {
    auto text = json::to_json(value);
    // Writing these records is expected never to fail, so a failure stops the program through
    // LT_CHECK instead of returning an error.
    LT_CHECK(text.has_value(), "account records always write");
    return std::move(*text);
}

}  // namespace

std::string_view channel_name(Channel channel) { return json::spelling(channel); }

Result<Me> parse_me(std::string_view body) { return json::from_json<Me>(body); }

Result<LoginResponse> parse_login_response(std::string_view body) {
    return json::from_json<LoginResponse>(body);
}

Result<Failure> parse_failure(std::string_view body) { return json::from_json<Failure>(body); }

Result<Error> parse_api_error(std::string_view body) { return json::from_json<Error>(body); }

Result<Credentials> deserialize_credentials(std::string_view text) {
    return json::from_json<Credentials>(text);
}

std::string serialize_credentials(const Credentials& credentials) { return compact(credentials); }

std::string serialize_me(const Me& me) { return compact(me); }

std::string serialize_sign_in_result(const SignInResult& result) {
    std::string out;
    json::Writer w(out, json::Style::compact);
    w.begin_object();
    w.key("status");
    // A set failure decides the shape: {status: failed, code, message} with the user left out,
    // else {status: signed_in, user}.
    if (result.failure) {
        w.string("failed");
        w.key("code");
        w.string(result.failure->code);
        w.key("message");
        w.string(result.failure->message);
    } else {
        w.string("signed_in");
        w.key("user");
        json::Codec<Me>::write(w, result.user);
    }
    w.end_object();
    return out;
}

}  // namespace lt::model
