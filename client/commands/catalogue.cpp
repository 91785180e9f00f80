#include "client/commands/catalogue.h"

#include "client/api/error.h"
#include "client/api/release.h"
#include "client/library/detection.h"
#include "client/library/snapshot.h"

namespace lt::commands {

Result<std::vector<model::Product>> refresh_products(const api::ApiClient& client,
                                                     platform::CredentialStore& credentials,
                                                     library::Library& library) {
    auto products = api::fetch_products(client, credentials);
    if (!products)
        return fail(api::log_command_failure("product list refresh", products.error()));
    library::log_catalogue_summary(library, "product list refreshed", *products);
    library::replace_catalogue(library, *products);
    library::refresh_detected(library);
    return products;
}

}  // namespace lt::commands
