#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace lt::platform {

/// A failure of the credential store, with the store's own text.
struct CredentialError {
    std::string text;
};

template <class T>
using CredentialResult = tl::expected<T, CredentialError>;

/// One secret text per (service, account) pair in the operating system's credential store.
/// Implementations are safe to call from any thread; the store itself serialises access.
/// Calls may block on inter-process communication, so keep them off the UI thread.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    /// The secret, or nullopt when there is no such entry.
    virtual CredentialResult<std::optional<std::string>> read(std::string_view service,
                                                              std::string_view account) = 0;
    /// Creates the entry or replaces its secret.
    virtual CredentialResult<void> write(std::string_view service, std::string_view account,
                                         std::string_view secret) = 0;
    /// Removes the entry; removing a missing entry succeeds.
    virtual CredentialResult<void> remove(std::string_view service, std::string_view account) = 0;
};

/// The desktop's Secret Service through libsecret. There is no fallback: without a Secret
/// Service every call fails with the store's error text.
std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace lt::platform
