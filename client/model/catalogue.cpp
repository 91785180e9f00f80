#include "client/model/catalogue.h"

#include "client/model/compact_internal.h"

namespace lt::model {

using detail::append_compact;

Result<std::vector<Product>> parse_product_list(std::string_view body) {
    return json::from_json<std::vector<Product>>(body);
}

bool deserialize_product(json::Reader& r, Product& out) {
    return json::read(r, out);
}

bool deserialize_gallery_image(json::Reader& r, GalleryImage& out) {
    return json::read(r, out);
}

bool deserialize_incompatible_build(json::Reader& r, IncompatibleBuild& out) {
    return json::read(r, out);
}

Result<void> serialize_product(std::string& out, const Product& product) {
    return json::write_json(out, product, json::Style::compact);
}

void serialize_gallery_image(std::string& out, const GalleryImage& image) {
    append_compact(out, image);
}

void serialize_incompatible_build(std::string& out, const IncompatibleBuild& build) {
    append_compact(out, build);
}

Result<void> serialize_product_list(std::string& out, const std::vector<Product>& products) {
    return json::write_json(out, products, json::Style::compact);
}

}  // namespace lt::model
