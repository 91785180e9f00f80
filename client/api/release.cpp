/*
 * Sends authenticated GET requests to the release server and turns their answers into results.
 * release_get loads the stored session, sends it as a bearer token, maps answers outside 2xx
 * through check_api_reply and deletes the session when the outcome is unauthorized. The fetch
 * functions build a path, pick a body cap from client.limits and decode the body with decode_body.
 * fetch_install_batch runs the concurrent batch template from the header and repackages each pair
 * as an InstallAnswer.
 */
#include "client/api/release.h"

#include <fmt/format.h>

#include "client/api/browser_signin.h"
#include "client/api/log_targets.h"
#include "client/api/session.h"

namespace lt::api {

namespace {

constexpr std::string_view platform_query = "windows";
constexpr std::string_view arch_query = "x86_64";

}  // namespace

Result<std::string> release_get(const ApiClient& client, platform::CredentialStore& credentials,
                                std::string_view path, std::uint64_t max_body,
                                std::optional<std::chrono::milliseconds> timeout,
                                std::stop_token stop) {
    // A store failure such as a keychain error returns before any request is sent, as does an
    // absent session.
    LT_ASSIGN_OR_RETURN(std::optional<model::Credentials> session, load_credentials(credentials));
    if (!session)
        return fail("unauthorized", std::string(signed_out_message));

    // The path already carries its query string, so it is appended to the base unchanged.
    http::HttpRequest request = http::HttpRequest::get(client.api_url + std::string(path));
    request.headers.push_back({"Authorization", "Bearer " + session->token});
    request.credentials = true;
    request.timeout = timeout;
    request.stop = std::move(stop);
    request.max_body = max_body;

    // The exchange runs in a lambda so that every error path, whatever its source, passes through
    // the single unauthorized check below.
    Result<std::string> result = [&]() -> Result<std::string> {
        http::HttpExchange answer = client.http.exchange(request);
        if (!answer.body) {
            Error error = std::move(answer.body).error();
            // A failing status whose body could not be read, for whatever reason (a time-out
            // included): the body counts as undecodable. A pause stays a pause.
            const bool failing_status =
                answer.status && (*answer.status < 200 || *answer.status > 299);
            // Example: a 401 whose body stalls past the time-out becomes check_api_reply(401,
            // nullopt), so unauthorized and the session is deleted; a 503 the same way gives
            // {http, unexpected response: 503 Service Unavailable}. A cancelled read goes to
            // http::command_error instead, so it stays a pause.
            if (failing_status && error.code != "cancelled")
                return fail(check_api_reply(*answer.status, std::nullopt));
            return fail(http::command_error(std::move(error)));
        }
        // A body read without a status gives 0, which is outside 200-299 and goes to
        // check_api_reply with the body.
        const int status = answer.status.value_or(0);
        if (status < 200 || status > 299)
            return fail(check_api_reply(status, *answer.body));
        return std::move(*answer.body);
    }();

    // Only the code decides: a 401 whose body reads as {forbidden, ...} keeps the session, while
    // any answer that yields unauthorized, from the status or from the body, deletes it.
    if (!result && result.error().code == "unauthorized") {
        LT_LOG_WARN(log_target_api, "the release server rejected the session for {}; signed out",
                    session->user.email);
        // If deleting fails, its keychain error is returned in place of unauthorized.
        LT_TRY(delete_credentials(credentials));
    }
    return result;
}

ApiError check_api_reply(int status, std::optional<std::string_view> body) {
    if (body) {
        if (auto error = model::parse_api_error(*body))
            return std::move(*error);
    }
    // Reached only when the body is absent or is not a {code, message} record with both fields.
    if (status == 401)
        return new_api_error("unauthorized", signed_out_message);
    return new_api_error("http", fmt::format("unexpected response: {}", http::status_text(status)));
}

// Example: slug "a b/../c" on stable gives
// /v1/products/a%20b%2F..%2Fc/install?platform=windows&channel=stable&arch=x86_64, since
// percent_encode keeps the slug as one segment.
std::string install_info_path(std::string_view slug, model::Channel channel) {
    // The arch is a piece of its own, appended after the rest of the query.
    return fmt::format("/v1/products/{}/install?platform={}&channel={}", percent_encode(slug),
                       platform_query, json::spelling(channel)) +
           fmt::format("&arch={}", arch_query);
}

std::string products_path() {
    return fmt::format("/v1/products?platform={}", platform_query) +
           fmt::format("&arch={}", arch_query);
}

Result<model::Install> fetch_install_info(const ApiClient& client,
                                          platform::CredentialStore& credentials,
                                          std::string_view slug, model::Channel channel,
                                          std::optional<std::chrono::milliseconds> timeout,
                                          std::stop_token stop) {
    return decode_body<model::Install>(
        release_get(client, credentials, install_info_path(slug, channel), client.limits.install,
                    timeout, std::move(stop)),
        model::parse_install);
}

Result<std::vector<model::Product>> fetch_products(const ApiClient& client,
                                                   platform::CredentialStore& credentials,
                                                   std::optional<std::chrono::milliseconds> timeout,
                                                   std::stop_token stop) {
    return decode_body<std::vector<model::Product>>(
        release_get(client, credentials, products_path(), client.limits.catalogue, timeout,
                    std::move(stop)),
        model::parse_product_list);
}

std::vector<InstallAnswer> fetch_install_batch(const ApiClient& client,
                                               platform::CredentialStore& credentials,
                                               std::span<const InstallQuery> queries,
                                               std::stop_token stop) {
    std::vector<InstallAnswer> answers;
    // Each pair from the template is moved into an InstallAnswer, keeping completion order.
    for (auto& [query, answer] : fetch_install_batch_with<model::Install>(
             client, credentials, queries, model::parse_install, std::move(stop)))
        answers.push_back(InstallAnswer{std::move(query), std::move(answer)});
    return answers;
}

Result<model::Me> fetch_me(const ApiClient& client, platform::CredentialStore& credentials,
                           std::stop_token stop) {
    return decode_body<model::Me>(release_get(client, credentials, "/v1/me", client.limits.account,
                                              std::nullopt, std::move(stop)),
                                  model::parse_me);
}

}  // namespace lt::api
