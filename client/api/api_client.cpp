#include "client/api/api_client.h"

#include <cstdlib>

#include "client/model/enums.h"
#include "core/check.h"

namespace lt::api {

namespace {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t min = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::string env_url_or_default(const char* variable, std::string_view builtin) {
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
        LT_CHECK(byte == '\t' || (byte >= 32 && byte != 127), "target names are ASCII");
    }
    HttpClientOptions options;
    options.user_agent = std::string(user_agent);
    options.default_headers.push_back({std::string(targets_header), targets});
    options.connect_timeout = std::chrono::seconds(10);
    auto http = HttpClient::create(std::move(options));
    LT_CHECK(http.has_value(), "building HTTP client");
    return ApiClient{std::move(api_base), std::move(account_base), std::move(*http)};
}

ApiClient api_client_from_env() {
    return build_api_client(env_url_or_default("LOOMTIDE_API_URL", builtin_api_url),
                            env_url_or_default("LOOMTIDE_ACCOUNT_URL", builtin_account_url));
}

}  // namespace lt::api
