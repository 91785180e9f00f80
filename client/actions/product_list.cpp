/*
 * Runs the front-end's product list refresh. It reads the library's account generation, hands the
 * fetch to the catalogue refresh and turns that refresh's two failure shapes into logged errors.
 * On success it starts a detection run and returns the list.
 */
#include "client/actions/product_list.h"

#include <cstdint>
#include <utility>

#include "client/api/error.h"
#include "client/library/catalogue.h"
#include "client/library/detection.h"

namespace lt::actions {

Result<std::vector<model::Product>> refresh_products(const api::ApiClient& client,
                                                     platform::CredentialStore& credentials,
                                                     library::Library& library,
                                                     std::chrono::milliseconds time_limit) {
    // Read before the request so the catalogue refresh can tell whether a sign-out happened while
    // the list was being fetched.
    const std::uint64_t generation = library.account_generation();
    auto refreshed = library::refresh_catalogue(library, client, credentials, generation,
                                                "product list refreshed", time_limit);
    // A transport or server error. The catalogue refresh has left the catalogue unchanged, so only
    // the logging and the returned error happen here.
    if (!refreshed)
        return fail(api::log_command_failure("product list refresh", refreshed.error()));
    // Signed out while the list was on its way: it was the previous account's.
    if (!*refreshed)
        return fail(api::log_command_failure("product list refresh",
                                             Error{"unauthorized", "you're signed out"}));
    // Reached only after the new catalogue is in place, so detection looks for the products just
    // fetched.
    library::refresh_detected(library);
    return std::move(**refreshed);
}

}  // namespace lt::actions
