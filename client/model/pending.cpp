#include "client/model/pending.h"

namespace lt::model {

Result<PendingChange> parse_pending(std::string_view text) {
    return json::from_json<PendingChange>(text);
}

Result<std::string> pending_text(const PendingChange& change) {
    return json::to_json(change, json::Style::compact);
}

}  // namespace lt::model
