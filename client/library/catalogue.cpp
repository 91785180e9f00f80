/*
 * Keeps the library's product catalogue in step with the signed-in account. A refresh fetches the
 * list, drops it if the account generation moved on meanwhile, logs a summary and swaps it in
 * under the catalog lock. A sign-out moves the generation on before emptying the list, so a
 * refresh still in flight then fails its check and keeps nothing. Display names come from the
 * installed record first, then the catalogue, then the slug itself.
 */
#include "client/library/catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "client/api/release.h"
#include "client/library/library_internal.h"
#include "client/library/log_targets.h"
#include "core/log.h"

namespace lt::library {

namespace {

// Whether the product has a build on its chosen channel other than the installed one.
bool has_update(const model::Product& product, const model::InstalledProduct& installed,
                model::Channel chosen) {
    // True when any build on the chosen channel differs from the installed one: installed v1 with
    // a stable build v2 gives true, while a product with no build on that channel gives false.
    return std::any_of(product.channels.begin(), product.channels.end(),
                       [&](const model::ChannelBuild& build) {
                           return build.channel == chosen && build.build_id != installed.build_id;
                       });
}

}  // namespace

bool replace_catalogue(Library& library, std::uint64_t generation,
                       std::vector<model::Product> products) {
    return state_of(library).catalog.with([&](std::vector<model::Product>& catalog) {
        // Checked inside the lock: a sign-out moves the generation before taking the lock, so
        // either this swap happens first and the sign-out empties it afterwards, or this call sees
        // the new number and refuses.
        if (library.account_generation() != generation)
            return false;
        catalog.swap(products);
        return true;
    });
    // The old list is dropped here, outside the lock.
}

void forget_catalogue(Library& library) {
    // fetch_add answers the old value, so adding one gives the new generation (3 becomes 4), which
    // lets the emptying call below pass its own check while any refresh holding 3 is refused.
    const std::uint64_t generation = state_of(library).account_generation.fetch_add(1) + 1;
    replace_catalogue(library, generation, {});
}

Result<std::optional<std::vector<model::Product>>> refresh_catalogue(
    Library& library, const api::ApiClient& client, platform::CredentialStore& credentials,
    std::uint64_t generation, std::string_view context,
    std::optional<std::chrono::milliseconds> time_limit, std::stop_token stop) {
    using Answer = std::optional<std::vector<model::Product>>;
    auto products = api::fetch_products(client, credentials, time_limit, std::move(stop));
    // Checked before the error, so a failed fetch that a sign-out overtook answers none rather
    // than an error.
    if (library.account_generation() != generation)
        return Answer();
    if (!products)
        return fail(std::move(products.error()));
    log_catalogue_summary(library, context, *products);
    // Checked again under the lock, as a sign-out may land between the check above and the swap; a
    // copy is handed over so the list can still be answered.
    if (!replace_catalogue(library, generation, *products))
        return Answer();
    return Answer(std::move(*products));
}

std::string product_name(const Library& library, std::string_view slug) {
    if (auto installed = library.installed().get(slug))
        return std::move(installed->name);
    if (auto product = find_catalog_product(library, slug))
        return std::move(product->name);
    return std::string(slug);
}

void log_catalogue_summary(const Library& library, std::string_view context,
                           const std::vector<model::Product>& products) {
    // Skips reading the installed store and the preferences when the line would not be written.
    if (!log::enabled(log::Level::info, log_target))
        return;
    auto installed = library.installed().all();
    std::size_t owned = 0;
    std::vector<std::string_view> updates;
    for (const model::Product& product : products) {
        if (product.owned)
            ++owned;
        auto record = installed.find(product.slug);
        if (record == installed.end())
            continue;
        model::Channel chosen =
            prefs_for(library, product.slug).channel.value_or(model::Channel::stable);
        if (has_update(product, record->second, chosen))
            updates.push_back(product.slug);
    }
    LT_LOG_INFO(log_target, "{}: {} products, {} owned, {} installed, updates for [{}]", context,
                products.size(), owned, installed.size(), fmt::join(updates, ", "));
}

}  // namespace lt::library
