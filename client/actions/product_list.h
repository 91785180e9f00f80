#pragma once

// The product list action: the account's catalogue, fetched on the front-end's request.

#include <chrono>
#include <vector>

#include "client/api/api_client.h"
#include "client/library/catalogue.h"
#include "client/library/library.h"
#include "client/model/catalogue.h"
#include "core/result.h"
#include "platform/credentials.h"

namespace lt::actions {

/// Fetches the signed-in account's product list, logs its summary, makes it the library's
/// catalogue in the server's order, starts a detection run and answers it. A failure is logged
/// and passed on unchanged; the catalogue then stays as it was. A list that arrives after a
/// sign-out is dropped and answered as {unauthorized, "you're signed out"}. The request may take
/// `time_limit` in all, as the background check's does: the front-end waits for the answer.
[[nodiscard]] Result<std::vector<model::Product>> refresh_products(
    const api::ApiClient& client, platform::CredentialStore& credentials, library::Library& library,
    std::chrono::milliseconds time_limit = library::default_catalogue_time_limit);

}  // namespace lt::actions
