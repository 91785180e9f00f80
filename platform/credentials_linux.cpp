// The Secret Service (GNOME Keyring, KWallet) through libsecret stands in for the Windows
// Credential Manager: one item per (service, account) pair in the default collection.

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "core/build_info.h"
#include "core/unique_ptr.h"
#include "platform/credentials.h"

namespace lt::platform {

namespace {

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {LT_IDENTIFIER ".Credential",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

using ErrorPtr = UniquePtr<GError, g_error_free>;

CredentialError error_of(ErrorPtr error) {
    return CredentialError{error && error->message ? error->message
                                                   : "unknown Secret Service error"};
}

class SecretServiceStore final : public CredentialStore {
public:
    CredentialResult<std::optional<std::string>> read(std::string_view service,
                                                      std::string_view account) override {
        const std::string s(service), a(account);
        GError* raw = nullptr;
        gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &raw, "service",
                                                    s.c_str(), "account", a.c_str(), nullptr);
        ErrorPtr error(raw);
        if (error)
            return tl::make_unexpected(error_of(std::move(error)));
        if (secret == nullptr)
            return std::optional<std::string>{};
        std::string text(secret);
        secret_password_free(secret);
        return std::optional<std::string>{std::move(text)};
    }

    CredentialResult<void> write(std::string_view service, std::string_view account,
                                 std::string_view secret) override {
        const std::string s(service), a(account), value(secret);
        const std::string label = s + " (" + a + ")";
        GError* raw = nullptr;
        gboolean ok = secret_password_store_sync(
            credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
            &raw, "service", s.c_str(), "account", a.c_str(), nullptr);
        ErrorPtr error(raw);
        if (!ok || error)
            return tl::make_unexpected(error_of(std::move(error)));
        return {};
    }

    CredentialResult<void> remove(std::string_view service, std::string_view account) override {
        const std::string s(service), a(account);
        // Clearing looks the items up and then deletes each by its path: a concurrent remove
        // can delete one in between, and the call fails on an item that is already gone. What
        // counts is whether the entry is still there afterwards.
        for (int attempt = 0;; ++attempt) {
            GError* raw = nullptr;
            // FALSE without an error means there was nothing to remove, which counts as removed.
            secret_password_clear_sync(credential_schema(), nullptr, &raw, "service", s.c_str(),
                                       "account", a.c_str(), nullptr);
            ErrorPtr error(raw);
            if (!error)
                return {};
            auto left = read(service, account);
            if (left && !left->has_value())
                return {};
            if (attempt == 2)
                return tl::make_unexpected(error_of(std::move(error)));
        }
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
    return std::make_unique<SecretServiceStore>();
}

}  // namespace lt::platform
