/*
 * Writes windows.json through the shared compact writer and reads it back with the generic JSON
 * reader.
 */
#include "client/model/layout.h"

#include "client/model/compact_internal.h"

namespace lt::model {

using detail::append_compact;

void serialize_applied(std::string& out, const Applied& applied) {
    append_compact(out, applied);
}

Result<Applied> parse_applied(std::string_view text) {
    return json::from_json<Applied>(text);
}

}  // namespace lt::model
