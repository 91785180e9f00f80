/*
 * Builds the diagnostics report and puts it on the clipboard. `gather_diagnostics` reads each
 * source in turn into one `Diagnostics` value. `copy_diagnostics` formats that value, hands the
 * text to the host's clipboard and logs how many lines it has. Both failure paths are passed
 * through `api::log_command_failure` before they are returned.
 */
#include "client/diagnostics/copy.h"

#include <algorithm>
#include <exception>

#include "client/api/error.h"
#include "client/api/session.h"
#include "client/diagnostics/log_tail.h"
#include "client/engine/applier.h"
#include "client/logging/logger.h"
#include "core/log.h"

namespace lt::diagnostics {
namespace {

constexpr std::string_view log_target = "client_lib::diagnostics";

// There are three outcomes: a store error gives "unknown (<error text>)", no stored session gives
// nullopt, and otherwise the stored user's email. A failing store therefore only changes this line
// and never fails the report.
std::optional<std::string> signed_in(platform::CredentialStore& credentials) {
    auto stored = api::load_credentials(credentials);
    if (!stored)
        return "unknown (" + api::to_text(stored.error()) + ")";
    if (!*stored)
        return std::nullopt;
    return (*stored)->user.email;
}

}  // namespace

Diagnostics gather_diagnostics(const DiagnosticsSources& sources) {
    Diagnostics facts;
    facts.signed_in = signed_in(sources.credentials);
    facts.generated_at = logging::log_timestamp_now();
    facts.description = sources.description;
    // An unset callback leaves the self-update line empty. The library part below is likewise left
    // unfilled when `library_facts` is unset.
    facts.self_update = sources.self_update ? sources.self_update() : std::string();
    facts.helper = engine::helper_status();
    if (sources.library_facts)
        sources.library_facts(facts);
    facts.log_file = logging::log_file_path();
    facts.recent_log = recent_log_lines(logging::log_file_path());
    return facts;
}

Result<std::string> copy_diagnostics(AppHost& host, const DiagnosticsSources& sources) {
    // An immediately invoked lambda, so any `std::exception` from gathering or formatting becomes
    // an "io" error instead of escaping the call.
    Result<std::string> report = [&]() -> Result<std::string> {
        try {
            return format_diagnostics_report(gather_diagnostics(sources));
        } catch (const std::exception& e) {
            return fail("io", e.what());
        }
    }();
    if (!report)
        return fail(api::log_command_failure("copy diagnostics", report.error()));
    // The clipboard's message is wrapped in an API error with the code "clipboard".
    if (auto copied = host.set_clipboard(*report); !copied)
        return fail(api::log_command_failure(
            "copy diagnostics", api::new_api_error("clipboard", copied.error().message)));
    LT_LOG_INFO(log_target, "diagnostics copied to the clipboard ({} lines)",
                std::count(report->begin(), report->end(), '\n'));
    return report;
}

}  // namespace lt::diagnostics
