/*
 * Builds the one API client the program shares. Each base URL comes from its environment variable
 * or from a built-in default, with trailing slashes removed. The HTTP client is set up to send the
 * user agent and a comma-joined list of install targets on every request. api_client_from_env is
 * the entry point; build_api_client checks the targets text before it goes into a header.
 */
#include "client/api/api_client.h"

#include <cstdlib>

#include "client/model/enums.h"
#include "core/check.h"
#include "core/text.h"

namespace lt::api {

std::string env_url_or_default(const char* variable, std::string_view builtin) {
    // An unset variable or one that is not valid UTF-8 uses the built-in default. A set but empty
    // variable stays empty.
    const char* value = std::getenv(variable);
    std::string url =
        value != nullptr && is_valid_utf8(value) ? std::string(value) : std::string(builtin);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string targets_query() {
    std::string query;
    for (const auto& entry : json::Enum<model::InstallTarget>::entries) {
        if (!query.empty())
            query += ',';
        query += entry.spelling;
    }
    return query;
}

ApiClient build_api_client(std::string api_base, std::string account_base) {
    const std::string targets = targets_query();
    for (char ch : targets) {
        const auto byte = static_cast<unsigned char>(ch);
        // A header value may not hold control bytes other than tab, so a target spelling with one
        // fails this check instead of producing a broken header.
        LT_CHECK(byte == '\t' || (byte >= 32 && byte != 127), "target names are ASCII");
    }
    http::HttpClientOptions options;
    options.user_agent = std::string(user_agent);
    options.default_headers.push_back({std::string(targets_header), targets});
    options.connect_timeout = std::chrono::seconds(10);
    auto http = http::HttpClient::create(std::move(options));
    LT_CHECK(http.has_value(), "building HTTP client");
    return ApiClient{std::move(api_base), std::move(account_base), std::move(*http), {}};
}

ApiClient api_client_from_env() {
    return build_api_client(env_url_or_default("LOOMTIDE_API_URL", builtin_api_url),
                            env_url_or_default("LOOMTIDE_ACCOUNT_URL", builtin_account_url));
}

}  // namespace lt::api
