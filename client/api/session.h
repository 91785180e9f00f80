#pragma once

#include <optional>
#include <string_view>

#include "client/api/error.h"
#include "client/model/account.h"
#include "core/build_info.h"
#include "platform/credentials.h"

namespace lt::api {

/// The stored session is one credential-store entry: this service and account name.
inline constexpr std::string_view session_service = app_identifier;
inline constexpr std::string_view session_account = "credentials";

/// The stored session; nullopt when there is none or its text does not read as Credentials
/// (the entry is then left for the next store to overwrite). Store failures are `keychain`.
[[nodiscard]] Result<std::optional<model::Credentials>> load_credentials(
    platform::CredentialStore& store);

/// Creates the entry or replaces its secret with the compact JSON of `credentials`.
[[nodiscard]] Result<void> store_credentials(platform::CredentialStore& store,
                                             const model::Credentials& credentials);

/// Removes the entry; a missing entry counts as removed.
[[nodiscard]] Result<void> delete_credentials(platform::CredentialStore& store);

}  // namespace lt::api
