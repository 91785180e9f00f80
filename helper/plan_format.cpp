#include "helper/plan_format.h"

#include <algorithm>
#include <iterator>

#include "core/json/json.h"
#include "helper/plan_json.h"

// The plan's JSON form. Enumerations and field tables use core/json's declarative tables; the
// plan reader itself is stricter than a record reader: it refuses keys that the plan or an
// operation does not declare, and an operation is an internally tagged union whose "op" key may
// stand anywhere in its object.

namespace lt::json {

using namespace lt::helper;

namespace {

// A flag written only when true (so plans without it read as before); a missing key reads as
// false, null is refused.
struct FlagCodec : Codec<bool> {
    static bool is_absent(bool flag) { return !flag; }
};

}  // namespace

template <>
struct Record<op::Place> {
    static constexpr std::string_view name = "place";
    static constexpr auto fields =
        std::tuple{required("source", &op::Place::source),
                   required("root", &op::Place::root),
                   required("path", &op::Place::path),
                   required("hash", &op::Place::hash),
                   required("size", &op::Place::size),
                   required("executable", &op::Place::executable),
                   omitted_when_absent<FlagCodec>("seed", &op::Place::seed)};
};

template <>
struct Record<op::Remove> {
    static constexpr std::string_view name = "remove";
    static constexpr auto fields =
        std::tuple{required("root", &op::Remove::root), required("path", &op::Remove::path)};
};

template <>
struct Record<op::RemoveEmptyDirs> {
    static constexpr std::string_view name = "remove_empty_dirs";
    static constexpr auto fields = std::tuple{required("root", &op::RemoveEmptyDirs::root),
                                              required("path", &op::RemoveEmptyDirs::path)};
};

template <>
struct Record<op::Migrate> {
    static constexpr std::string_view name = "migrate";
    static constexpr auto fields = std::tuple{required("action", &op::Migrate::action)};
};

template <>
struct Record<op::Shortcut> {
    static constexpr std::string_view name = "shortcut";
    static constexpr auto fields = std::tuple{required("scope", &op::Shortcut::scope),
                                              required("location", &op::Shortcut::location),
                                              omitted_when_absent("folder", &op::Shortcut::folder),
                                              required("name", &op::Shortcut::name),
                                              required("root", &op::Shortcut::root),
                                              required("target", &op::Shortcut::target)};
};

template <>
struct Record<op::RemoveShortcut> {
    static constexpr std::string_view name = "remove_shortcut";
    static constexpr auto fields =
        std::tuple{required("scope", &op::RemoveShortcut::scope),
                   required("location", &op::RemoveShortcut::location),
                   omitted_when_absent("folder", &op::RemoveShortcut::folder),
                   required("name", &op::RemoveShortcut::name)};
};

template <>
struct Record<op::UninstallEntry> {
    static constexpr std::string_view name = "uninstall_entry";
    static constexpr auto fields =
        std::tuple{required("scope", &op::UninstallEntry::scope),
                   required("key", &op::UninstallEntry::key),
                   required("product", &op::UninstallEntry::product),
                   required("display_name", &op::UninstallEntry::display_name),
                   required("publisher", &op::UninstallEntry::publisher),
                   required("display_version", &op::UninstallEntry::display_version),
                   required("root", &op::UninstallEntry::root),
                   required("location", &op::UninstallEntry::location),
                   omitted_when_absent("icon", &op::UninstallEntry::icon),
                   required("estimated_size_kb", &op::UninstallEntry::estimated_size_kb)};
};

template <>
struct Record<op::RemoveUninstallEntry> {
    static constexpr std::string_view name = "remove_uninstall_entry";
    static constexpr auto fields = std::tuple{required("scope", &op::RemoveUninstallEntry::scope),
                                              required("key", &op::RemoveUninstallEntry::key)};
};

template <>
struct Record<KeptFile> {
    static constexpr std::string_view name = "KeptFile";
    static constexpr auto fields =
        std::tuple{required("root", &KeptFile::root), required("path", &KeptFile::path),
                   required("hash", &KeptFile::hash), required("size", &KeptFile::size)};
};

template <>
struct Record<PlanInstall> {
    static constexpr std::string_view name = "PlanInstall";
    static constexpr auto fields =
        std::tuple{required("product", &PlanInstall::product),
                   omitted_when_absent("channel", &PlanInstall::channel),
                   defaulted("kept", &PlanInstall::kept),
                   omitted_when_absent("from_channel", &PlanInstall::from_channel),
                   omitted_when_absent<FlagCodec>("lists_all", &PlanInstall::lists_all)};
};

// The kind names in the order of the Op alternatives (also the "expected" list's order).
constexpr std::string_view op_kinds[] = {
    Record<op::Place>::name,           Record<op::Remove>::name,
    Record<op::RemoveEmptyDirs>::name, Record<op::Migrate>::name,
    Record<op::Shortcut>::name,        Record<op::RemoveShortcut>::name,
    Record<op::UninstallEntry>::name,  Record<op::RemoveUninstallEntry>::name};
static_assert(std::size(op_kinds) == std::variant_size_v<Op>);

namespace {

std::string unknown_field(std::string_view key, const std::string_view* expected, std::size_t n) {
    return "unknown field `" + std::string(key) + "`, expected " + codec_parts::one_of(expected, n);
}

// Fills the fields of kind T from an op object, refusing keys that T does not declare.
template <class T>
bool convert_op_fields(const Value& object, T& out, Held& h) {
    using RI = codec_parts::RecordInfo<T>;
    return codec_parts::convert_object_fields(
        object.as_object(), out, h, [&](std::string_view key) {
            return key == "op" || h.fail(unknown_field(key, RI::keys.data(), RI::size));
        });
}

template <std::size_t I = 0>
bool convert_op_kind(std::size_t kind, const Value& object, Op& out, Held& h) {
    if constexpr (I < std::variant_size_v<Op>) {
        if (kind != I)
            return convert_op_kind<I + 1>(kind, object, out, h);
        std::variant_alternative_t<I, Op> op{};
        if (!convert_op_fields(object, op, h))
            return false;
        out = std::move(op);
        return true;
    } else {
        return h.fail("unknown operation kind");
    }
}

bool convert_op(const Value& value, Op& out, Held& h) {
    // The tag may stand anywhere among the keys, so the whole object is looked at first.
    const Value* tag = nullptr;
    for (const auto& [key, item] : value.as_object()) {
        if (key.view() != "op")
            continue;
        if (tag != nullptr)
            return h.fail(codec_parts::duplicate_field("op"));
        tag = &item;
    }
    if (tag == nullptr)
        return h.fail(codec_parts::missing_field("op"));
    int kind = -1;
    if (!codec_parts::convert_variant(*tag, h, op_kinds, std::size(op_kinds), false, kind))
        return false;
    return convert_op_kind(static_cast<std::size_t>(kind), value, out, h);
}

}  // namespace

// An object of a plan's own (the install and its kept files) read as strictly as an operation:
// every key it does not declare is refused.
template <class T>
struct StrictCodec {
    static bool convert(const Value& value, T& out, Held& h) {
        using RI = codec_parts::RecordInfo<T>;
        if (value.type() != Value::Type::object)
            return h.fail(invalid_type(value.describe(), RI::expecting()));
        return codec_parts::convert_object_fields(
            value.as_object(), out, h, [&](std::string_view key) {
                return h.fail(unknown_field(key, RI::keys.data(), RI::size));
            });
    }
    static bool read(Reader& r, T& out) {
        int c = r.skip_ws();
        if (c < 0)
            return r.fail_peek("EOF while parsing a value");
        if (c != '{')
            return r.invalid_type_here(codec_parts::RecordInfo<T>::expecting());
        Value object;
        if (!read_held(r, object, true))
            return false;
        Held h(Held::Mode::buffered);
        if (!convert(object, out, h))
            return r.fail(h.error());
        return true;
    }
    static void write(Writer& w, const T& value) {
        w.begin_object();
        write_fields(w, value);
        w.end_object();
    }
};

template <>
struct Codec<KeptFile> : StrictCodec<KeptFile> {};
template <>
struct Codec<PlanInstall> : StrictCodec<PlanInstall> {};

template <>
struct Codec<Op> {
    static bool read(Reader& r, Op& out) {
        int c = r.skip_ws();
        if (c < 0)
            return r.fail_peek("EOF while parsing a value");
        if (c != '{')
            return r.invalid_type_here("internally tagged enum Op");
        Value object;
        if (!read_held(r, object, true))
            return false;
        Held h(Held::Mode::buffered);
        if (!convert_op(object, out, h))
            return r.fail(h.error());  // positioned by the enclosing array
        return true;
    }
    static void write(Writer& w, const Op& op) {
        w.begin_object();
        w.key("op");
        w.string(op_kinds[op.index()]);
        std::visit([&](const auto& kind) { write_fields(w, kind); }, op);
        w.end_object();
    }
};

template <>
struct Codec<Plan> {
    // `install` is optional: a plan without it records its claims with no product.
    static constexpr std::string_view keys[] = {"version", "ops", "install"};

    static bool read(Reader& r, Plan& out) {
        struct Fields {
            Reader& r;
            Plan& out;
            bool seen[3] = {};

            bool member(std::string_view key, bool) {
                auto found = std::find(std::begin(keys), std::end(keys), key);
                if (found == std::end(keys))
                    return r.fail(unknown_field(key, keys, std::size(keys)));
                const auto index = static_cast<std::size_t>(found - std::begin(keys));
                if (seen[index])
                    return r.fail(codec_parts::duplicate_field(key));
                seen[index] = true;
                if (!r.object_colon())
                    return false;
                switch (index) {
                    case 0:
                        return Codec<std::uint32_t>::read(r, out.version);
                    case 1:
                        return Codec<std::vector<Op>>::read(r, out.ops);
                    default:
                        out.install.emplace();
                        return Codec<PlanInstall>::read(r, *out.install);
                }
            }
            bool finish() {
                for (int i = 0; i < 2; ++i) {
                    if (!seen[i])
                        return r.fail(codec_parts::missing_field(keys[i]));
                }
                return true;
            }
        };
        return read_object(r, "struct Plan", Fields{r, out});
    }

    static void write(Writer& w, const Plan& plan) {
        w.begin_object();
        w.key("version");
        w.u64(1);
        w.key("ops");
        Codec<std::vector<Op>>::write(w, plan.ops);
        if (plan.install) {
            w.key("install");
            Codec<PlanInstall>::write(w, *plan.install);
        }
        w.end_object();
    }
};

}  // namespace lt::json

namespace lt::helper {

Result<Plan> parse_plan(std::string_view bytes) {
    return json::from_json<Plan>(bytes);
}

void serialize_helper_plan(const Plan& plan, std::string& out) {
    // Every field is a plain string, number or flag: writing into memory cannot fail.
    auto written = json::write_json(out, plan, json::Style::compact);
    LT_CHECK(written.has_value(), "json");
}

void serialize_helper_plan(std::span<const Op> ops, std::string& out) {
    json::Writer w(out, json::Style::compact);
    w.begin_object();
    w.key("version");
    w.u64(1);
    w.key("ops");
    w.begin_array();
    for (const Op& op : ops) {
        w.element();
        json::Codec<Op>::write(w, op);
    }
    w.end_array();
    w.end_object();
}

void serialize_helper_op(const Op& op, std::string& out) {
    json::Writer w(out, json::Style::compact);
    json::Codec<Op>::write(w, op);
}

void serialize_kept_file(const KeptFile& kept, std::string& out) {
    json::Writer w(out, json::Style::compact);
    json::Codec<KeptFile>::write(w, kept);
}

std::string_view op_kind(const Op& op) {
    return json::op_kinds[op.index()];
}

}  // namespace lt::helper
