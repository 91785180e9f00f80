#include "client/model/plan.h"

#include <iterator>

namespace lt::model {

namespace {

// The "op" texts, in the order of the kinds in Op.
constexpr std::string_view tags[] = {
    "place",    "remove",          "remove_empty_dirs", "migrate",
    "shortcut", "remove_shortcut", "uninstall_entry",   "remove_uninstall_entry"};
static_assert(std::size(tags) == std::variant_size_v<Op>);

// One op object: the tag first, then the kind's fields in table order.
template <class T>
void write_op(json::Writer& w, std::string_view tag, const T& value) {
    w.begin_object();
    w.key("op");
    w.string(tag);
    json::write_fields(w, value);
    w.end_object();
}

}  // namespace

std::string_view op_tag(const Op& op) {
    return tags[op.index()];
}

void serialize_helper_plan(const Plan& plan, std::string& out) {
    json::Writer w(out, json::Style::compact);
    w.begin_object();
    w.key("version");
    w.u64(plan.version);
    w.key("ops");
    w.begin_array();
    for (const Op& op : plan.ops) {
        w.element();
        std::visit([&](const auto& o) { write_op(w, op_tag(op), o); }, op);
    }
    w.end_array();
    w.end_object();
}

Result<Report> deserialize_report(std::string_view answer) {
    return json::from_json<Report>(answer);
}

}  // namespace lt::model
