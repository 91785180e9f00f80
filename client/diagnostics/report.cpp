/*
 * Turns a gathered Diagnostics value into the plain-text report. The build and session facts go in
 * a padded label column, followed by the install folders, one indented block per product and the
 * recent log lines, and the whole text is then redacted. install_date gives the calendar date
 * shown on each installed line.
 */
#include "client/diagnostics/report.h"

#include <fmt/format.h>

#include <span>

#include "client/engine/targets.h"
#include "client/logging/redact.h"
#include "client/model/enums.h"
#include "core/json/json.h"

namespace lt::diagnostics {
namespace {

std::string_view kind_word(model::Kind kind) {
    return kind == model::Kind::plugin ? "plug-in" : "app";
}

// An empty optional means ownership could not be told; it is shown as unknown rather than as not
// owned.
std::string_view ownership(std::optional<bool> owned) {
    if (!owned)
        return "ownership unknown (offline)";
    return *owned ? "owned" : "not owned";
}

std::string joined(std::span<const std::string> items) {
    return fmt::format("{}", fmt::join(items, ", "));
}

std::string or_none(const std::string& text) {
    return text.empty() ? "none" : text;
}

// Labels are padded to 13 columns under a four-space indent. The on-disk text shows only for a
// product that is not installed, and the can't-run and job lines appear only when there is
// something to show.
void product_block(std::string& out, const ProductFacts& row) {
    auto line = [&out](std::string_view label, std::string_view value) {
        out += fmt::format("    {:<13}{}\n", label, value);
    };
    out += fmt::format("- {} ({}, {}, {})\n", row.slug, row.name, kind_word(row.kind),
                       ownership(row.owned));
    if (!row.installed) {
        line("installed:", "no");
        if (row.on_disk)
            line("on disk:", fmt::format("{} (not installed by Loomtide)", *row.on_disk));
    } else {
        const auto& installed = *row.installed;
        line("installed:",
             fmt::format("{} from {} (installed {})", installed.version,
                         json::spelling(installed.channel), install_date(installed.installed_at)));
        line("formats:", or_none(engine::target_names(installed.formats)));
        std::vector<std::string> locations;
        for (const auto& path : installed.locations) locations.push_back(path.string());
        line("locations:", or_none(joined(locations)));
    }
    line("channel:", json::spelling(row.channel));
    // An unset choice reads "product defaults", while a set but empty choice prints nothing after
    // the label.
    line("chosen:", row.chosen ? engine::target_names(*row.chosen) : "product defaults");
    line("available:", or_none(joined(row.available)));
    if (!row.cannot_run.empty())
        line("can't run:", joined(row.cannot_run));
    if (row.job)
        line("job:", *row.job);
}

}  // namespace

std::string BuildDescription::text() const {
    return "Loomtide " + version + " (" + build + ") on " + os + " (" + arch + ")";
}

BuildDescription build_description(std::string_view version,
                                   const std::optional<std::string>& os_name,
                                   std::string_view api_url, std::string_view account_url) {
    // Build kind and CPU are fixed strings; only the version, OS name and the two addresses come
    // from the arguments, with "Windows" used when no OS name is known.
    return BuildDescription{std::string(version),        "release",
                            os_name.value_or("Windows"), "x86_64, native",
                            std::string(api_url),        std::string(account_url)};
}

std::string install_date(std::int64_t seconds) {
    constexpr std::int64_t first = -377'705'116'800;  // -9999-01-01
    constexpr std::int64_t last = 253'402'300'799;    // 9999-12-31 23:59:59
    // Keeps the year to at most four digits, as the "YYYY" output expects.
    if (seconds < first || seconds > last)
        return "?";
    std::int64_t days = seconds / 86'400;
    // Integer division truncates toward zero, so negative seconds need one day less to floor: -1
    // gives -1 / 86400 = 0 with remainder -1, so days becomes -1, the day before the epoch.
    if (seconds % 86'400 < 0)
        --days;
    // Civil date from a day count (proleptic Gregorian), valid far beyond this range.
    days += 719'468;
    // Subtracting 146096 first makes the division floor for negative day counts, so each era is a
    // full 400-year span of 146097 days.
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t doe = days - era * 146'097;
    // Year of era, 0 to 399, with the 4-, 100- and 400-year leap corrections. Traced for seconds
    // 0: days 719468, era 4, doe 135080, and yoe = (135080 - 92 + 3 - 0) / 365 = 369.
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March so that the leap day ends the year; doy 306 gives mp 10, day 1,
    // month 1 and year 369 + 1600 + 1 = 1970.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string format_diagnostics_report(const Diagnostics& facts) {
    const BuildDescription& d = facts.description;
    std::string out;
    auto top = [&out](std::string_view label, std::string_view value) {
        out += fmt::format("{:<16}{}\n", label, value);
    };
    out += fmt::format("Loomtide diagnostics ({})\n\n", facts.generated_at);
    top("Version:", fmt::format("{} ({} build)", d.version, d.build));
    top("OS:", d.os);
    top("CPU:", d.arch);
    top("API server:", d.api_url);
    top("Account site:", d.account_url);
    top("Signed in:", facts.signed_in.value_or("no"));
    top("Self-update:", facts.self_update);
    top("Helper:", facts.helper);
    top("Log file:", facts.log_file ? facts.log_file->string() : "none");
    out += '\n';

    if (facts.install_root)
        out += fmt::format("Install folders (LOOMTIDE_INSTALL_ROOT={}):\n",
                           facts.install_root->string());
    else
        out += "Install folders:\n";
    for (const InstallFolderFacts& folder : facts.install_folders)
        out += fmt::format("  {:<13}{}{}\n", folder.target,
                           folder.available ? "" : "unavailable: ", folder.folder_or_reason);
    out += '\n';

    top("Auto-update:", facts.auto_update ? "on" : "off");
    out += fmt::format("Products ({}):\n", facts.products.size());
    for (const ProductFacts& row : facts.products) product_block(out, row);
    out += '\n';

    out += fmt::format("Recent log (last {} lines):\n", facts.recent_log.size());
    // Each log line is indented by two spaces; the count in the heading is the number of lines
    // present, not the limit.
    for (const std::string& line : facts.recent_log) out += fmt::format("  {}\n", line);
    // Secrets can hide anywhere: in a path, a status text or a log line.
    return logging::redact_secrets(std::move(out));
}

}  // namespace lt::diagnostics
