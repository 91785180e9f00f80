/*
 * Keeps the development server's sign-in state: session tokens, one-time codes bound to a
 * challenge, a log of requests and per-path forced statuses. Tokens and codes are 32 random bytes
 * in unpadded URL-safe Base64. A challenge is the same encoding of a SHA-256 digest, so
 * redeem_code can hash a verifier and compare the result with what issue_code stored. Every map
 * and the log sit behind one mutex, while the sample data is fixed at construction and read
 * without it.
 */
#include "tools/devserver/state.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <array>

#include "core/check.h"
#include "core/hash.h"
#include "core/text.h"

namespace lt::devserver {

namespace {

// Uses the steady clock, so changes to the wall clock don't move a code's expiry.
constexpr auto code_lifetime = std::chrono::minutes(10);

std::string base64_url(std::span<const std::uint8_t> bytes) {
    std::string out(
        sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The encoded length counts the terminating NUL that sodium_bin2base64 writes, so one
    // character is dropped: 32 bytes give 43 characters.
    out.resize(out.size() - 1);
    return out;
}

}  // namespace

std::string random_token_text() {
    std::array<std::uint8_t, 32> bytes{};
    LT_CHECK(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1, "random bytes");
    return base64_url(bytes);
}

std::string challenge_for(std::string_view text) {
    return base64_url(sha256(text));
}

const Account* DevState::check_password(std::string_view email, std::string_view password) const {
    for (const Account& account : data_.accounts)
        if (equals_ascii_nocase(account.email, email) && account.password == password)
            return &account;
    return nullptr;
}

const Account* DevState::account_by_id(std::string_view id) const {
    for (const Account& account : data_.accounts)
        if (account.id == id)
            return &account;
    return nullptr;
}

std::string DevState::open_session(const Account& account) {
    std::string token = random_token_text();
    // The token is made before the lock is taken, so the lock covers only the map write.
    std::scoped_lock lock(mutex_);
    sessions_[token] = account.id;
    return token;
}

const Account* DevState::session_account(std::string_view token) const {
    std::scoped_lock lock(mutex_);
    // While rejection is on, every token finds no account. The sessions themselves are kept and
    // work again once rejection is turned off.
    if (reject_sessions_)
        return nullptr;
    auto it = sessions_.find(token);
    // account_by_id reads only the fixed sample data, so calling it here needs no second lock.
    return it == sessions_.end() ? nullptr : account_by_id(it->second);
}

void DevState::close_session(std::string_view token) {
    std::scoped_lock lock(mutex_);
    if (auto it = sessions_.find(token); it != sessions_.end())
        sessions_.erase(it);
}

void DevState::reject_sessions(bool reject) {
    std::scoped_lock lock(mutex_);
    reject_sessions_ = reject;
}

std::string DevState::issue_code(const Account& account, std::string challenge) {
    std::string code = random_token_text();
    std::scoped_lock lock(mutex_);
    codes_[code] = PendingCode{account.id, std::move(challenge),
                               std::chrono::steady_clock::now() + code_lifetime};
    return code;
}

const Account* DevState::redeem_code(std::string_view code, std::string_view verifier) {
    std::optional<PendingCode> pending;
    {
        std::scoped_lock lock(mutex_);
        auto it = codes_.find(code);
        if (it == codes_.end())
            return nullptr;
        // The code is removed before its expiry and verifier are checked, so every redemption
        // attempt, failed or not, uses it up.
        pending = std::move(it->second);
        codes_.erase(it);
    }
    if (std::chrono::steady_clock::now() > pending->expires)
        return nullptr;
    if (challenge_for(verifier) != pending->challenge)
        return nullptr;
    return account_by_id(pending->account_id);
}

void DevState::record_request(std::string line) {
    std::scoped_lock lock(mutex_);
    requests_.push_back(std::move(line));
}

std::vector<std::string> DevState::requests() const {
    std::scoped_lock lock(mutex_);
    return requests_;
}

void DevState::force_status(std::string path, int status) {
    std::scoped_lock lock(mutex_);
    // A status of 0 clears the path's entry instead of being stored, so forced_status then finds
    // nothing for it.
    if (status == 0)
        forced_.erase(path);
    else
        forced_[std::move(path)] = status;
}

std::optional<int> DevState::forced_status(std::string_view path) const {
    std::scoped_lock lock(mutex_);
    auto it = forced_.find(path);
    return it == forced_.end() ? std::nullopt : std::optional<int>(it->second);
}

}  // namespace lt::devserver
