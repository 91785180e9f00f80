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
    // A keyring whose prompt was dismissed (the "choose a password" of a new one) may answer
    // the write without keeping anything: the session counts as stored once it reads back.
    auto kept = store.read(session_service, session_account);
    if (!kept)
        return fail(keychain_error(std::move(kept.error())));
    if (!*kept || **kept != secret)
        return fail("keychain",
                    "secure storage error: the keyring didn't keep the session (was its password "
                    "prompt dismissed?); sign in again and let the keyring save it");
    return {};
}

Result<void> delete_credentials(platform::CredentialStore& store) {
    auto removed = store.remove(session_service, session_account);
    if (!removed)
        return fail(keychain_error(std::move(removed.error())));
    return {};
}

}  // namespace lt::api
