#include "client/model/plan.h"

#include <type_traits>

namespace lt::model {

namespace {

template <class T>
struct Tag;
template <>
struct Tag<op::Place> {
    static constexpr std::string_view text = "place";
};
template <>
struct Tag<op::Remove> {
    static constexpr std::string_view text = "remove";
};
template <>
struct Tag<op::RemoveEmptyDirs> {
    static constexpr std::string_view text = "remove_empty_dirs";
};
template <>
struct Tag<op::Migrate> {
    static constexpr std::string_view text = "migrate";
};
template <>
struct Tag<op::Shortcut> {
    static constexpr std::string_view text = "shortcut";
};
template <>
struct Tag<op::RemoveShortcut> {
    static constexpr std::string_view text = "remove_shortcut";
};
template <>
struct Tag<op::UninstallEntry> {
    static constexpr std::string_view text = "uninstall_entry";
};
template <>
struct Tag<op::RemoveUninstallEntry> {
    static constexpr std::string_view text = "remove_uninstall_entry";
};

// One op object: the tag first, then the kind's fields in table order.
template <class T>
void write_op(json::Writer& w, const T& value) {
    w.begin_object();
    w.key("op");
    w.string(Tag<T>::text);
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    using F = std::remove_cvref_t<decltype(f)>;
                    const auto& m = value.*(f.member);
                    if (f.kind == json::FieldKind::omitted_when_absent &&
                        json::detail::is_absent<F>(m))
                        return;
                    w.key(f.key);
                    F::MemberCodec::write(w, m);
                }(),
                ...);
        },
        json::Record<T>::fields);
    w.end_object();
}

}  // namespace

std::string_view op_tag(const Op& op) {
    return std::visit([](const auto& o) { return Tag<std::decay_t<decltype(o)>>::text; }, op);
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
        std::visit([&](const auto& o) { write_op(w, o); }, op);
    }
    w.end_array();
    w.end_object();
}

Result<Report> deserialize_report(std::string_view answer) {
    return json::from_json<Report>(answer);
}

}  // namespace lt::model
