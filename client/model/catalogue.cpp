/*
 * Reads and writes the product list through the JSON library's codecs, so the header's Record
 * tables set every key, order and default.
 */
#include "client/model/catalogue.h"

#include "client/model/compact_internal.h"

namespace lt::model {

using detail::append_compact;

Result<std::vector<Product>> parse_product_list(std::string_view body) {
    return json::from_json<std::vector<Product>>(body);
}

Result<void> serialize_product_list(std::string& out, const std::vector<Product>& products) {
    return json::write_json(out, products, json::Style::compact);
}

}  // namespace lt::model
