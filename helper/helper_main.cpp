#include "helper/helper_main.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stop_point.h"
#include "core/text.h"
#include "helper/context.h"
#include "helper/executor.h"
#include "helper/installs_record.h"
#include "helper/os_error.h"
#include "helper/report.h"
#include "helper/user_files.h"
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

// The plan is read with the rights of the user who asked: read as root, a plan path into another
// user's private folder would tell, by the error, whether a file of that name exists there.
Result<Plan> load_plan_as(const std::filesystem::path& path, std::string_view hash,
                          UserFiles* user_files) {
    if (!user_files)
        return load_plan(path, hash);
    LT_ASSIGN_OR_RETURN(std::string bytes, user_files->read_plan(path.native()));
    return plan_from_bytes(bytes, hash);
}

// Each plan of a run reads the record of installs again, into memory its last reading left
// free: the pages of that memory go back to the system, so that the record's text, read whole,
// never comes on top of them.
void give_back_freed_memory() {
    (void)::malloc_trim(0);
}

// One plan file of a run and the hash it must have.
struct PlanFile {
    std::filesystem::path path;  // the operating system's bytes, unchanged
    std::string_view hash;
};

// Whether two plans of a run name one install: the same product and channel (the kept files
// come with the first plan alone).
bool same_install(const std::optional<PlanInstall>& a, const std::optional<PlanInstall>& b) {
    if (!a || !b)
        return !a && !b;
    return a->product == b->product && a->channel == b->channel && a->lists_all == b->lists_all;
}

// What a run keeps of its checked plans until they run, in operations and kept files: a plan
// is held whole while it runs, and the plans kept beside it would add to that. Plans beyond it
// are read again (their hash checked again) at their turn.
constexpr std::size_t max_held_items = 200'000;

// The plans of a run, each read and checked; those kept until they run (see apply_plans).
struct CheckedPlans {
    std::vector<std::optional<Plan>> held;
    std::optional<PlanInstall> install;  // the first plan's, less its kept files
};

// Reads and checks every plan file of the run, other accounts' claims and the files it keeps
// included, keeping the plans while together they hold no more than max_held_items.
Result<CheckedPlans> check_plans(const std::vector<PlanFile>& plans, const ApplyContext& context,
                                 uid_t asking, UserFiles* user_files, const HeldRecord* record) {
    CheckedPlans checked;
    checked.held.resize(plans.size());
    std::size_t held_items = 0;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        auto plan = load_plan_as(plans[i].path, plans[i].hash, user_files);
        Result<void> valid =
            plan ? check_plan_file(*plan, context) : Result<void>(fail(plan.error()));
        if (valid && i == 0 && plan->install)
            checked.install = PlanInstall{
                plan->install->product, plan->install->channel, {}, {}, plan->install->lists_all};
        if (valid && !same_install(checked.install, plan->install))
            valid = failure("the plans of one run change different installs");
        // Another account's claim or a missing kept file refuses a plan only when it runs; one
        // refusing a later plan would leave the earlier ones applied.
        if (valid && plans.size() > 1)
            valid = check_claims_for_account(*plan, context, OwnerCheck::on, asking, system_account,
                                             record);
        LT_TRY(valid);
        give_back_freed_memory();
        const std::size_t items =
            plan->ops.size() + (plan->install ? plan->install->kept.size() : 0);
        if (held_items + items <= max_held_items) {
            held_items += items;
            checked.held[i] = std::move(*plan);
        }
    }
    return checked;
}

// Runs the checked plans in order, reading again those not kept; once all have run, an install
// whose plans list all it has lets go of the claims they don't list.
Report run_plans(const std::vector<PlanFile>& plans, CheckedPlans& checked, ApplyContext& context,
                 uid_t asking, UserFiles* user_files, const HeldRecord* record) {
    Report report;
    // What the run places and keeps, when that is all the install has once it succeeds.
    const bool lists_all = checked.install && checked.install->lists_all;
    ListedFiles listed;
    report.ok = true;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (i > 0)
            stop_point("next-plan-file");
        Result<Plan> plan = checked.held[i]
                                ? Result<Plan>(std::move(*checked.held[i]))
                                : load_plan_as(plans[i].path, plans[i].hash, user_files);
        checked.held[i].reset();
        if (!plan) {
            report.ok = false;
            report.error = plan.error().message;
            return report;
        }
        context.staging_owner = staging_owner_for(plans[i].path, asking);
        if (lists_all)
            add_listed_files(*plan, context, listed);
        merge_report(report, execute_plan_for_account(*plan, context, OwnerCheck::on, asking,
                                                      system_account, record));
        if (!report.ok)
            return report;
        give_back_freed_memory();
    }
    if (lists_all)
        if (auto dropped = drop_unlisted_claims(context, OwnerCheck::on, asking,
                                                checked.install->product, listed, record);
            !dropped) {
            report.ok = false;
            report.error = dropped.error().message;
        }
    return report;
}

// Applies the plans one after another as one change: every plan file is read and checked, other
// accounts' claims and the files it keeps included, before any runs, so that a plan refused
// anywhere changes nothing; the record of installs stays locked from the first check to the end
// of the last plan, so that no other account's run gets in between. What is held meanwhile is
// bounded: the plans are kept while together they hold no more than max_held_items, and any
// beyond are read again (their hash checked again) at their turn. The plans of a run change one
// install, which the record of installs lists what each of them does for.
Report apply_plans(const std::vector<PlanFile>& plans, std::string_view pipe) {
    Report report;
    ApplyContext context = build_apply_context();
    // A launcher that listens hears that the run waits for another's, and may end the wait.
    LauncherNews news(pipe);
    context.turn_watch = &news;
    // Plans and staged files are read with the asking user's rights, the staged files of that
    // user alone, in that user's staging.
    const uid_t asking = platform::invoking_user_id();
    // The opener starts before any other thread does.
    std::unique_ptr<UserFiles> user_files;
    if (asking != ::geteuid()) {
        auto started = UserFiles::start(asking);
        if (!started) {
            report.error = started.error().message;
            return report;
        }
        user_files = std::move(*started);
        context.user_files = user_files.get();
    }
    auto taken = HeldRecord::take(context, OwnerCheck::on);
    if (!taken) {
        report.error = taken.error().message;
        return report;
    }
    const HeldRecord* record = *taken ? &**taken : nullptr;
    auto checked = check_plans(plans, context, asking, user_files.get(), record);
    if (!checked) {
        report.error = checked.error().message;
        return report;
    }
    return run_plans(plans, *checked, context, asking, user_files.get(), record);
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
    // apply, then each plan file with its hash, then the pipe.
    const int plan_args = argc - 3;
    if (argc < 5 || plan_args % 2 != 0 ||
        static_cast<std::size_t>(plan_args / 2) > max_plans_per_run ||
        text_arg(argv[1]) != "apply") {
        put(stderr, usage_text);
        return 2;
    }
    // A launcher that went away must not kill us while the report is written.
    ::signal(SIGPIPE, SIG_IGN);
    // Placements go to the disk in batches, each holding its files open until they have their
    // names: as many files as the system lets this process open.
    if (struct rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (!platform::is_elevated()) {
        put(stderr, elevation_text);
        return 2;
    }
    std::vector<PlanFile> plans;
    for (int i = 2; i + 1 < argc; i += 2) plans.push_back({argv[i], text_arg(argv[i + 1])});
    std::string_view pipe = text_arg(argv[argc - 1]);

    Report report = apply_plans(plans, pipe);
    auto sent = send_report(pipe, report);
    return report.ok && sent ? 0 : 1;
}

}  // namespace lt::helper
