#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/value.h"

namespace lt::devserver {

struct Account {
    std::string id;
    std::string email;
    std::string password;
    std::optional<std::string> display_name;
    std::string role;
    std::set<std::string> owns;
};

/// What a sample-data folder holds (README.md gives the format).
struct SampleData {
    std::filesystem::path root;
    std::vector<Account> accounts;
    json::Value products;  // the array of products.json
};

/// Sessions and one-time sign-in codes. Thread-safe: cpp-httplib runs handlers on a pool.
class DevState {
public:
    explicit DevState(SampleData data) : data_(std::move(data)) {}

    const SampleData& data() const { return data_; }

    /// The account with this e-mail (ASCII case ignored) and password.
    const Account* check_password(std::string_view email, std::string_view password) const;
    const Account* account_by_id(std::string_view id) const;

    /// A new session token for the account.
    std::string open_session(const Account& account);
    /// The session's account, or null for an unknown token (or while sessions are rejected).
    const Account* session_account(std::string_view token) const;
    void close_session(std::string_view token);
    /// While set, the release server treats every session as ended (tests of rejection).
    void reject_sessions(bool reject);

    /// Every request as "METHOD /path", in arrival order (tests check what was asked).
    void record_request(std::string line);
    std::vector<std::string> requests() const;
    /// Answers every request for exactly `path` with `status` and no body (0 stops that).
    void force_status(std::string path, int status);
    std::optional<int> forced_status(std::string_view path) const;

    /// A one-time code bound to the account and the challenge of the launcher's verifier.
    std::string issue_code(const Account& account, std::string challenge);
    /// Takes the code (it can be used once); the account when it is known, unexpired and the
    /// verifier matches its challenge.
    const Account* redeem_code(std::string_view code, std::string_view verifier);

private:
    struct PendingCode {
        std::string account_id;
        std::string challenge;
        std::chrono::steady_clock::time_point expires;
    };

    SampleData data_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> sessions_;  // token -> account id
    std::map<std::string, PendingCode, std::less<>> codes_;
    bool reject_sessions_ = false;
    std::vector<std::string> requests_;
    std::map<std::string, int, std::less<>> forced_;
};

/// 32 random bytes as unpadded URL-safe Base64 (43 characters).
std::string random_token_text();
/// Unpadded URL-safe Base64 of the SHA-256 of `text`.
std::string challenge_for(std::string_view text);

}  // namespace lt::devserver
