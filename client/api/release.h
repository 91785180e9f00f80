#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/api/api_client.h"
#include "client/api/error.h"
#include "client/model/account.h"
#include "client/model/catalogue.h"
#include "client/model/enums.h"
#include "client/model/install.h"
#include "platform/credentials.h"

namespace lt::api {

// Requests to the release server for the signed-in user. Each reads the stored session itself
// (none: {unauthorized, "you're signed out"} without a request) and sends it as a bearer token.
// A request answered `unauthorized` deletes the stored session. `stop` cancels the request
// ({cancelled, "paused"}). Any thread may call them; they block until the answer is read.

/// GET api base + `path` with the session; the body of a 2xx answer, or the error. An answer
/// larger than `max_body` fails (`http`).
[[nodiscard]] Result<std::string> release_get(
    const ApiClient& client, platform::CredentialStore& credentials, std::string_view path,
    std::uint64_t max_body, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    std::stop_token stop = {});

/// Reads a 2xx body with `parse`; a body that does not read is an `http` error that begins
/// "error decoding response body".
template <class T, class Parse>
Result<T> decode_body(Result<std::string> body, Parse parse) {
    if (!body)
        return fail(std::move(body.error()));
    Result<T> decoded = parse(std::string_view(*body));
    if (!decoded)
        return fail(http::decode_error(decoded.error().message));
    return decoded;
}

/// "/v1/products/{slug}/install?platform=windows&channel={channel}&arch=x86_64", the slug
/// percent-encoded as one path segment.
std::string install_info_path(std::string_view slug, model::Channel channel);
/// "/v1/products?platform=windows&arch=x86_64".
std::string products_path();

/// GET /v1/products/{slug}/install for the channel; `timeout` limits the whole request.
[[nodiscard]] Result<model::Install> fetch_install_info(
    const ApiClient& client, platform::CredentialStore& credentials, std::string_view slug,
    model::Channel channel, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    std::stop_token stop = {});

/// GET /v1/products: the catalogue, with what the account owns; `timeout` limits the whole
/// request.
[[nodiscard]] Result<std::vector<model::Product>> fetch_products(
    const ApiClient& client, platform::CredentialStore& credentials,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt, std::stop_token stop = {});

/// GET /v1/me: who the session belongs to.
[[nodiscard]] Result<model::Me> fetch_me(const ApiClient& client,
                                         platform::CredentialStore& credentials,
                                         std::stop_token stop = {});

/// The error for an answer outside 200-299: the body's own {code, message} when it reads as
/// one, else `unauthorized` for 401 and {http, "unexpected response: 503 Service Unavailable"}.
ApiError check_api_reply(int status, std::optional<std::string_view> body);

/// One product of a detection run and the channel to ask for.
struct InstallQuery {
    std::string slug;
    model::Channel channel;
};

inline constexpr std::size_t install_batch_limit = 4;
inline constexpr std::chrono::seconds install_batch_timeout{20};

struct InstallAnswer {
    InstallQuery query;
    Result<model::Install> answer;
};

/// Asks for the install answer of every query, at most four at once, each limited to 20
/// seconds (a rejected session is deleted as for any request); the answers come back in
/// completion order. Queries not yet started when `stop` is set are left out.
std::vector<InstallAnswer> fetch_install_batch(const ApiClient& client,
                                               platform::CredentialStore& credentials,
                                               std::span<const InstallQuery> queries,
                                               std::stop_token stop = {});

/// The same with any reader of the answer body (tests).
///
/// Four answers at once share the room of one: each may take a quarter of the install answer's
/// cap, and one that is larger fails its own query (as one that stalls fails at its time
/// limit), never asked for again: so the batch never holds more answer bytes than one large
/// answer would, and no server can make it read more or run one query at a time.
template <class Answer, class Parse>
std::vector<std::pair<InstallQuery, Result<Answer>>> fetch_install_batch_with(
    const ApiClient& client, platform::CredentialStore& credentials,
    std::span<const InstallQuery> queries, Parse parse, std::stop_token stop = {}) {
    const std::uint64_t share = client.limits.install / install_batch_limit;
    auto ask = [&](const InstallQuery& query, std::uint64_t max_body) {
        return release_get(client, credentials, install_info_path(query.slug, query.channel),
                           max_body, install_batch_timeout, stop);
    };
    std::mutex mutex;
    std::vector<std::pair<InstallQuery, Result<Answer>>> answers;
    std::size_t next = 0;
    auto worker = [&] {
        for (;;) {
            const InstallQuery* query = nullptr;
            {
                std::scoped_lock lock(mutex);
                if (next >= queries.size() || stop.stop_requested())
                    return;
                query = &queries[next++];
            }
            Result<std::string> body = ask(*query, share);
            Result<Answer> answer = decode_body<Answer>(std::move(body), parse);
            std::scoped_lock lock(mutex);
            answers.emplace_back(*query, std::move(answer));
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < std::min(install_batch_limit, queries.size()); ++i)
            threads.emplace_back(worker);
    }
    return answers;
}

}  // namespace lt::api
