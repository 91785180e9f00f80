/*
 * Accepts an id only when it is non-empty, at most max_product_id_bytes long, and made solely of
 * bytes passing is_ascii_lower or is_ascii_digit, '_' or '-'.
 */
#include "core/product_id.h"

#include <algorithm>

#include "core/ascii.h"

namespace lt {

bool is_product_id(std::string_view id) {
    return !id.empty() && id.size() <= max_product_id_bytes &&
           std::all_of(id.begin(), id.end(), [](char c) {
               return is_ascii_lower(c) || is_ascii_digit(c) || c == '_' || c == '-';
           });
}

}  // namespace lt
