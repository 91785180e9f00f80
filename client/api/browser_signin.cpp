/*
 * Carries out the client side of browser sign-in. Two random tokens are drawn, a state and a
 * verifier. The verifier's SHA-256 challenge goes to the account site's authorize page together
 * with the state and a device label, while the state and verifier stay in the BrowserSignIn slot.
 * When the browser comes back, check_pending_sign_in checks the attempt's age and state under the
 * slot's lock and hands out the verifier for the code exchange; clear_pending_sign_in empties the
 * slot. open_web_page opens other account-site pages through the same host.
 */
#include "client/api/browser_signin.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <array>

#include "client/api/log_targets.h"
#include "core/ascii.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/text.h"
#include "platform/computer_name.h"

namespace lt::api {

namespace {

// sodium_base64_ENCODED_LEN counts the terminating NUL, so 32 bytes give a buffer of 44 and a
// 43-character token.
std::string base64_url(std::span<const std::uint8_t> bytes) {
    std::string out(
        sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Compares in time that depends only on the lengths, not on where the texts differ.
bool same_token(std::string_view a, std::string_view b) {
    // Tokens of different lengths return at once, so only the length can affect the timing.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    // Every byte pair is XORed and ORed into diff without stopping early; diff stays 0 only if all
    // pairs are equal.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

Result<std::string> random_token() {
    std::array<std::uint8_t, 32> bytes{};
    // RAND_bytes returns 1 on success. On any other result the first queued OpenSSL error is
    // turned into text, cut to fit the 256-byte buffer.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::array<char, 256> text{};
        ERR_error_string_n(ERR_get_error(), text.data(), text.size());
        return fail("random", text.data());
    }
    return base64_url(bytes);
}

std::string challenge_of(std::string_view verifier) {
    // The SHA-256 digest is 32 bytes, so the challenge is also 43 characters.
    return base64_url(sha256(verifier));
}

std::string device_label(const std::optional<std::string>& computer_name) {
    // A name that could not be read is treated as empty and falls through to the fallback label.
    const std::string whole = computer_name.value_or("");
    std::string_view name = trim_white(whole);
    constexpr std::string_view local = ".local";
    // The size test lets ".local" itself be stripped (6 > 5), leaving an empty name that gets the
    // fallback. The match is case-sensitive, so "x.LOCAL" stays as it is.
    if (name.size() > 5 && name.ends_with(local)) {
        name.remove_suffix(local.size());
        // Trimming again drops white space that sat before the suffix, as in "Studio-PC .local".
        name = trim_white(name);
    }
    if (name.empty())
        return "Windows PC";
    return std::string(first_chars(name, 80));
}

std::string device_name() {
    return device_label(platform::computer_name());
}

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Only the unreserved URL characters pass unchanged. Each other byte, including each byte
        // of a multi-byte UTF-8 character, becomes three characters.
        const bool plain = is_ascii_alnum(ch) || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            // For example, '/' (0x2F) becomes "%2F".
            append_hex(out, c, HexCase::upper);
        }
    }
    return out;
}

std::string authorize_url(std::string_view account_base, std::string_view state,
                          std::string_view challenge, std::string_view device) {
    while (!account_base.empty() && account_base.back() == '/') account_base.remove_suffix(1);
    return fmt::format("{}/loomtide/authorize?state={}&challenge={}&device={}", account_base,
                       percent_encode(state), percent_encode(challenge), percent_encode(device));
}

Result<void> start_browser_sign_in(AppHost& host, const ApiClient& client, BrowserSignIn& pending) {
    // If either token cannot be drawn, the function returns here, before the older attempt is
    // replaced.
    LT_ASSIGN_OR_RETURN(std::string state, random_token());
    LT_ASSIGN_OR_RETURN(std::string verifier, random_token());
    const std::string challenge = challenge_of(verifier);
    const std::string url = authorize_url(client.account_url, state, challenge, device_name());

    const Clock::Instant now = pending.clock().now();
    // The new attempt is stored before the browser opens, so a failure to open still leaves it for
    // a pasted code.
    pending.attempt().with([&](std::optional<SignInAttempt>& attempt) {
        attempt = SignInAttempt{std::move(state), std::move(verifier), now};
    });

    if (auto opened = host.open_url(url); !opened) {
        ApiError error = new_api_error("browser", std::move(opened.error().message));
        log_command_failure("opening the browser to sign in", error);
        return fail(std::move(error));
    }
    LT_LOG_INFO(log_target_browser_signin, "browser sign-in started");
    return {};
}

Result<std::string> check_pending_sign_in(BrowserSignIn& pending,
                                          std::optional<std::string_view> state) {
    // The time is read before taking the lock, so the lock is held only for the checks below.
    const Clock::Instant now = pending.clock().now();
    return pending.attempt().with(
        [&](std::optional<SignInAttempt>& attempt) -> Result<std::string> {
            // The comparison is strict, so an attempt checked exactly 900 s after it started is
            // still alive and one checked at 901 s is removed.
            if (attempt && now - attempt->started > sign_in_lifetime)
                attempt.reset();
            if (!attempt)
                return fail(
                    "no_browser_sign_in",
                    "No browser sign-in is waiting. Choose Sign in with your browser again.");
            // With no state given, for example for a pasted code, only the age is checked. A
            // mismatch leaves the attempt pending.
            if (state && !same_token(*state, attempt->state))
                return fail("wrong_browser_sign_in",
                            "That sign-in was started somewhere else. Choose Sign in with your "
                            "browser again.");
            // Hands out a copy of the verifier and leaves the attempt in place; it stays until
            // clear_pending_sign_in runs or a new start replaces it.
            return attempt->verifier;
        });
}

void clear_pending_sign_in(BrowserSignIn& pending) {
    pending.attempt().with([](std::optional<SignInAttempt>& attempt) { attempt.reset(); });
}

Result<void> open_web_page(AppHost& host, const ApiClient& client, std::string_view path) {
    // An empty path is rejected too, so the URL always gets a '/' between the base and the path.
    if (path.empty() || path.front() != '/')
        return fail("invalid_path", "path must start with '/'");
    // The path is appended as given, with no encoding.
    if (auto opened = host.open_url(client.account_url + std::string(path)); !opened) {
        ApiError error = new_api_error("browser", std::move(opened.error().message));
        log_command_failure("opening the website", error);
        return fail(std::move(error));
    }
    return {};
}

}  // namespace lt::api
