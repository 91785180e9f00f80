#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "client/api/api_client.h"
#include "client/api/error.h"
#include "core/app_host.h"
#include "core/clock.h"
#include "core/guarded.h"

namespace lt::api {

/// How long a browser sign-in attempt may be answered (exactly this long is still valid).
inline constexpr std::chrono::seconds sign_in_lifetime{900};

struct SignInAttempt {
    std::string state;     ///< sent to the account site and expected back in the link
    std::string verifier;  ///< kept here; sent only in the code exchange
    Clock::Instant started;
};

/// The pending browser sign-in: at most one attempt, in memory only. Any thread may use it; the
/// "browser sign-in lock" is held only for a few steps and never together with another lock.
class BrowserSignIn {
public:
    explicit BrowserSignIn(Clock& clock = system_clock()) : clock_(clock) {}

    Clock& clock() const { return clock_; }
    Guarded<std::optional<SignInAttempt>>& attempt() { return attempt_; }

private:
    Clock& clock_;
    Guarded<std::optional<SignInAttempt>> attempt_{"browser sign-in lock"};
};

/// 32 random bytes in unpadded URL-safe Base64: 43 characters of A-Z a-z 0-9 - _.
[[nodiscard]] Result<std::string> random_token();
/// Unpadded URL-safe Base64 of the SHA-256 of the verifier's text.
std::string challenge_of(std::string_view verifier);
/// The label for this computer made from its name (nullopt when the name could not be read).
std::string device_label(const std::optional<std::string>& computer_name);
/// `device_label` of this computer's name.
std::string device_name();
/// Every byte except A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
/// The account site's authorize page for one attempt; the values are encoded here.
std::string authorize_url(std::string_view account_base, std::string_view state,
                          std::string_view challenge, std::string_view device);

/// Makes a new attempt (replacing any older one) and opens the authorize page. When the
/// browser does not open, the attempt stays so that a pasted code can still finish it.
[[nodiscard]] Result<void> start_browser_sign_in(AppHost& host, const ApiClient& client,
                                                 BrowserSignIn& pending);

/// The pending attempt's verifier when the attempt is alive and, if given, `state` matches.
/// An attempt older than its lifetime is removed here; other failures leave it pending.
[[nodiscard]] Result<std::string> check_pending_sign_in(
    BrowserSignIn& pending, std::optional<std::string_view> state = std::nullopt);

void clear_pending_sign_in(BrowserSignIn& pending);

/// Opens a page of the account site; `path` must begin with '/'.
[[nodiscard]] Result<void> open_web_page(AppHost& host, const ApiClient& client,
                                         std::string_view path);

}  // namespace lt::api
