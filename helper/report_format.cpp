/*
 * Converts the helper's report to and from JSON through its record description, and writes two
 * pretty-printed records: an uninstall entry's registry values as one object and a shortcut's
 * description, target and working directory.
 */
#include "helper/report_format.h"

#include <algorithm>

#include "core/json/json.h"
#include "helper/shell.h"

namespace lt::json {

// Only "ok" is required; a missing error reads as null, and the other missing fields keep their
// defaults.
template <>
struct Record<lt::helper::Report> {
    using Report = lt::helper::Report;
    static constexpr std::string_view name = "Report";
    static constexpr auto fields =
        std::tuple{required("ok", &Report::ok),
                   null_when_absent("error", &Report::error).with_array_default(),
                   defaulted("caller_rejected", &Report::caller_rejected),
                   defaulted("placed", &Report::placed),
                   defaulted("removed", &Report::removed),
                   defaulted("notes", &Report::notes)};
};

}  // namespace lt::json

namespace lt::helper {

// LT_CHECK stops the run if the report can't be written as JSON.
std::string serialize_report(const Report& report) {
    auto text = json::to_json(report);
    LT_CHECK(text.has_value(), "json");
    return std::move(*text);
}

Result<Report> deserialize_report(std::string_view answer) {
    return json::from_json<Report>(answer);
}

// Sorts pointers to the values, not copies. A text value is written as a JSON string, and any
// other value is read as a uint32 and written as a number.
std::string entry_record_json(const std::vector<RegistryValue>& values) {
    // Keys in byte order: the same text whatever order the values come in.
    std::vector<const RegistryValue*> sorted;
    sorted.reserve(values.size());
    for (const auto& value : values) sorted.push_back(&value);
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->name < b->name; });
    std::string out;
    json::Writer w(out, json::Style::pretty);
    w.begin_object();
    for (const RegistryValue* value : sorted) {
        w.key(value->name);
        if (const auto* text = std::get_if<std::string>(&value->data))
            w.string(*text);
        else
            w.u64(std::get<std::uint32_t>(value->data));
    }
    w.end_object();
    LT_CHECK(!w.failed(), "json");
    return out;
}

std::string shortcut_record_json(std::string_view description, std::string_view target,
                                 std::string_view working_dir) {
    std::string out;
    json::Writer w(out, json::Style::pretty);
    w.begin_object();
    w.key("description");
    w.string(description);
    w.key("target");
    w.string(target);
    w.key("working_dir");
    w.string(working_dir);
    w.end_object();
    LT_CHECK(!w.failed(), "json");
    return out;
}

}  // namespace lt::helper
