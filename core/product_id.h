#pragma once

#include <cstddef>
#include <string_view>

namespace lt {

inline constexpr std::size_t max_product_id_bytes = 40;

/// Whether `id` may name a product: 1 to 40 bytes of a-z, 0-9, '_' and '-'. A product id
/// names the product's folder in the data folder, a path of the release server and the link
/// that its Apps & features entry starts, so nothing in it may climb, separate, need quoting
/// or differ only in case. The launcher and the helper both decide by this one rule.
bool is_product_id(std::string_view id);

}  // namespace lt
