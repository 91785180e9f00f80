#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/http/http.h"
#include "core/build_info.h"

namespace lt::api {

inline constexpr std::string_view user_agent = "loomtide/" LT_VERSION;
inline constexpr std::string_view targets_header = "x-loomtide-targets";
inline constexpr std::string_view builtin_api_url = release_server_url;
inline constexpr std::string_view builtin_account_url = "https://account.fernhollowsoundguild.com";

/// The most an answer's body may hold, by what the request asks for: a larger answer fails the
/// request (code `http`), so a broken or hostile server can make the launcher hold no more than
/// such an answer could need. Error bodies count too.
struct AnswerLimits {
    /// The account site's sign-in, code exchange and sign-out answers and the current user: a
    /// session token and a user record, a few hundred bytes.
    std::uint64_t account = std::uint64_t{64} << 10;
    /// The catalogue: one to a few KB a product with its texts, gallery, channels and layouts,
    /// so room for thousands of products.
    std::uint64_t catalogue = std::uint64_t{16} << 20;
    /// An install answer: its build manifest takes about 220 bytes a file besides the file's
    /// path, so a build of 1,000,000 files with paths of 48 bytes takes 270 MB; this leaves
    /// room for such a build with paths of 180 bytes.
    std::uint64_t install = std::uint64_t{384} << 20;
};

/// The release server's and the account site's base URLs (no trailing '/') and the one HTTP
/// client that every request shares. Built once at start-up and never changed; any thread
/// may use it at once.
struct ApiClient {
    std::string api_url;
    std::string account_url;
    http::HttpClient http;
    AnswerLimits limits{};
};

/// The environment variable's value when it is set and valid UTF-8 (even when empty), else
/// `builtin`; every trailing '/' removed.
std::string env_url_or_default(const char* variable, std::string_view builtin);

/// The six install-target names in their fixed order, joined by ",".
std::string targets_query();

/// The client with the user agent, the targets header and a 10-second connect time-out.
/// Ends the program when the client cannot be built.
ApiClient build_api_client(std::string api_base, std::string account_base);

/// `build_api_client` with the bases from LOOMTIDE_API_URL and LOOMTIDE_ACCOUNT_URL.
ApiClient api_client_from_env();

}  // namespace lt::api
