#include "client/api/session.h"

namespace lt::api {

Result<std::optional<model::Credentials>> load_credentials(platform::CredentialStore& store) {
    auto secret = store.read(session_service, session_account);
    if (!secret)
        return fail(keychain_error(std::move(secret.error())));
    if (!*secret)
        return std::optional<model::Credentials>{};
    auto credentials = model::deserialize_credentials(**secret);
    if (!credentials)
        return std::optional<model::Credentials>{};
    return std::optional<model::Credentials>{std::move(*credentials)};
}

Result<void> store_credentials(platform::CredentialStore& store,
                               const model::Credentials& credentials) {
    std::string secret;
    model::serialize_credentials(secret, credentials);
    auto written = store.write(session_service, session_account, secret);
    if (!written)
        return fail(keychain_error(std::move(written.error())));
    return {};
}

Result<void> delete_credentials(platform::CredentialStore& store) {
    auto removed = store.remove(session_service, session_account);
    if (!removed)
        return fail(keychain_error(std::move(removed.error())));
    return {};
}

}  // namespace lt::api
