#pragma once

// The catalogue the library keeps: its refresh from the release server, replacing and
// forgetting it, the display name jobs and commands share, and the summary line logged when a
// new list arrives.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/api_client.h"
#include "client/library/library.h"
#include "client/model/catalogue.h"
#include "core/result.h"
#include "platform/credentials.h"

namespace lt::library {

/// The whole catalogue request may take this long; a server that never answers must not hold
/// the update check (and every later wake) or the front-end for ever.
inline constexpr std::chrono::minutes default_catalogue_time_limit{2};

/// The catalogue becomes `products`, in their order, unless the account signed out since
/// `generation` (the library's `account_generation` as read before anything of the session
/// was): false then, and the catalogue stays. Both under "catalog lock", which a sign-out
/// takes after moving the generation on.
bool replace_catalogue(Library& library, std::uint64_t generation,
                       std::vector<model::Product> products);

/// At sign-out: moves the account generation on, so that a refresh under way drops its answer,
/// and empties the catalogue.
void forget_catalogue(Library& library);

/// The one way the catalogue is refreshed (the update check and the products command): fetches
/// the account's product list and, unless the account signed out while it was on its way,
/// logs its summary under `context` and makes it the catalogue. `generation` as for
/// replace_catalogue. Answers the list; none when a sign-out overtook it (nothing of it was
/// kept); or the fetch's error.
[[nodiscard]] Result<std::optional<std::vector<model::Product>>> refresh_catalogue(
    Library& library, const api::ApiClient& client, platform::CredentialStore& credentials,
    std::uint64_t generation, std::string_view context,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt, std::stop_token stop = {});

/// The installed record's name, else the catalogue product's, else the slug. Takes "store
/// lock" and then "catalog lock"; the queue calls it holding "queue lock".
std::string product_name(const Library& library, std::string_view slug);

/// One info line: "{context}: {n} products, {owned} owned, {installed} installed, updates for
/// [{slugs}]".
void log_catalogue_summary(const Library& library, std::string_view context,
                           const std::vector<model::Product>& products);

}  // namespace lt::library
