#include "core/product_id.h"

#include <algorithm>

namespace lt {

bool is_product_id(std::string_view id) {
    return !id.empty() && id.size() <= max_product_id_bytes &&
           std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
           });
}

}  // namespace lt
