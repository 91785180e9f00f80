/*
 * Fetches the product list from the release API within a time limit, decodes it, and on success
 * logs a summary, replaces the library's catalogue with it and refreshes product detection.
 */
#include "client/commands/catalogue.h"

#include "client/api/error.h"
#include "client/api/release.h"
#include "client/library/detection.h"
#include "client/library/snapshot.h"

namespace lt::commands {

Result<std::vector<model::Product>> refresh_products(const api::ApiClient& client,
                                                     platform::CredentialStore& credentials,
                                                     library::Library& library,
                                                     std::chrono::milliseconds time_limit) {
    auto products = api::decode_body<std::vector<model::Product>>(
        api::release_get(client, credentials, api::products_path(), time_limit),
        model::parse_product_list);
    // A failed fetch or decode is logged and returned, leaving the library's catalogue as it was.
    if (!products)
        return fail(api::log_command_failure("product list refresh", products.error()));
    library::log_catalogue_summary(library, "product list refreshed", *products);
    // The catalogue is replaced before detection runs, so detection follows the list just fetched.
    library::replace_catalogue(library, *products);
    library::refresh_detected(library);
    return products;
}

}  // namespace lt::commands
