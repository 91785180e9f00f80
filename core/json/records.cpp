/*
 * Builds the message texts used by the record readers, and passes over the value of an undeclared
 * key. It skips the value, or, when the reader holds extras, reads it into a Value that is
 * dropped.
 */
#include "core/json/records.h"

namespace lt::json::detail {

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string elements_in_sequence(std::size_t n) {
    // One element takes the singular: 1 gives "1 element in sequence", and 3 gives "3 elements in
    // sequence".
    return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

bool pass_extra(Reader& r) {
    if (!r.hold_extras())
        return r.skip_value();
    Value ignored;
    return read_held(r, ignored, true);
}

}  // namespace lt::json::detail
