#include "helper/helper_main.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/text.h"
#include "helper/context.h"
#include "helper/installs_record.h"
#include "helper/report.h"
#include "helper/validate.h"
#include "platform/elevation.h"

namespace lt::helper {
namespace {

constexpr std::string_view version_text = "loomtide-helper 0.1.0\n";
constexpr std::string_view usage_text =
    "usage: loomtide-helper apply <plan.json> | daemon (Windows: apply <plan.json> <hash> "
    "<pipe>)\n";
constexpr std::string_view elevation_text = "loomtide-helper must run elevated\n";

void put(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Arguments other than the plan path are Unicode text; one that isn't counts as empty.
std::string_view text_arg(const char* arg) {
    std::string_view view(arg);
    return is_valid_utf8(view) ? view : std::string_view();
}

}  // namespace

int helper_main(int argc, char** argv) {
    if (argc == 2 && text_arg(argv[1]) == "--version") {
        put(stdout, version_text);
        return 0;
    }
    if (argc != 5 || text_arg(argv[1]) != "apply") {
        put(stderr, usage_text);
        return 2;
    }
    // A launcher that went away must not kill us while the report is written.
    ::signal(SIGPIPE, SIG_IGN);
    if (!platform::is_elevated()) {
        put(stderr, elevation_text);
        return 2;
    }
    std::filesystem::path plan_path(argv[2]);  // the operating system's bytes, unchanged
    std::string_view hash = text_arg(argv[3]);
    std::string_view pipe = text_arg(argv[4]);

    Report report;
    if (auto plan = load_plan(plan_path, hash)) {
        ApplyContext context = build_apply_context();
        // Root reads the staged files: only those of the user who asked, in that user's staging.
        const uid_t asking = platform::invoking_user_id();
        context.staging_owner = staging_owner_for(plan_path, asking);
        report = execute_plan_for_account(*plan, context, OwnerCheck::on, asking);
    } else {
        report.error = plan.error().message;
    }
    auto sent = send_report(pipe, report);
    return report.ok && sent ? 0 : 1;
}

}  // namespace lt::helper
