#pragma once

// The catalogue the library keeps: replacing it, the display name jobs and commands share, and
// the summary line logged when a new list arrives.

#include <string>
#include <string_view>
#include <vector>

#include "client/library/library.h"
#include "client/model/catalogue.h"

namespace lt::library {

/// The catalogue becomes `products`, in their order.
void replace_catalogue(Library& library, std::vector<model::Product> products);

/// The installed record's name, else the catalogue product's, else the slug. Takes "store
/// lock" and then "catalog lock"; the queue calls it holding "queue lock".
std::string product_name(const Library& library, std::string_view slug);

/// One info line: "{context}: {n} products, {owned} owned, {installed} installed, updates for
/// [{slugs}]".
void log_catalogue_summary(const Library& library, std::string_view context,
                           const std::vector<model::Product>& products);

}  // namespace lt::library
