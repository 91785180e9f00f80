#include "client/engine/intent_run.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "client/engine/applier.h"
#include "client/engine/log_targets.h"
#include "client/engine/pending.h"
#include "client/logging/logger.h"
#include "core/check.h"
#include "core/stop_point.h"

namespace lt::engine {
namespace {

// Whether a run of `plan` that failed with nothing placed changed nothing: its first change is a
// placement (files that go only where none is are skipped before it, or counted as placed), and
// placements are given their names in plan order, so none of it, nor anything after it, ran.
bool fails_before_any_change(const Plan& plan) {
    for (const helper::Op& op : plan.ops) {
        const auto* place = std::get_if<helper::op::Place>(&op);
        if (!place)
            return false;
        if (!place->seed)
            return true;
    }
    return false;
}

}  // namespace

Result<std::vector<std::string>> run_under_intent(const IntentRun& run) {
    LT_CHECK(run.change != nullptr && run.commit, "an intent and its commit");
    LT_CHECK(!run.make_plan || run.applier != nullptr, "an applier for the plan");
    std::vector<std::string> notes;
    if (run.make_plan) {
        const std::string_view to_be =
            run.change->action == model::PendingAction::uninstall ? "uninstalled" : "installed";
        // The intent first: whatever stops the plan, the records and the intent still name
        // every file, shortcut and entry it may leave. A data folder that can't take the
        // intent can't take the records either: nothing is applied then.
        std::optional<std::string> earlier = read_pending_text(run.product_dir);
        const bool uninstall = run.change->action == model::PendingAction::uninstall;
        // An uninstall may be how the user frees a full disk: the room kept for it is used.
        if (uninstall)
            free_uninstall_reserve(run.product_dir);
        if (auto written = write_pending(run.product_dir, *run.change); !written) {
            if (uninstall)
                keep_uninstall_reserve(run.product_dir);
            return fail("io", fmt::format("can't record what is about to be {} in {}: {}", to_be,
                                          run.product_dir.string(), written.error().message));
        }
        stop_point("intent");
        // Nothing changed when nothing of the plan ran: the records (and an intent this one
        // replaced) still say what is there.
        auto take_back = [&](const Error& why) {
            if (auto restored = restore_pending(run.product_dir, earlier); !restored)
                LT_LOG_WARN(log_target, "{}: couldn't take back what was about to be {}: {}",
                            run.slug, to_be, restored.error().message);
            if (uninstall)
                keep_uninstall_reserve(run.product_dir);
            if (run.never_started)
                run.never_started(why);
        };
        bool made = false;
        bool places_first = false;
        Result<helper::Report> report = [&]() -> Result<helper::Report> {
            LT_ASSIGN_OR_RETURN(Plan plan, run.make_plan());
            made = true;
            places_first = fails_before_any_change(plan);
            return run.applier->apply(plan, run.label, run.stop, run.reporter);
        }();  // the plan's operations are done with: not held while the records are written
        if (!report && (!made || apply_never_started(report.error())))
            take_back(report.error());
        // A run that failed at its first file left nothing of the plan behind.
        if (report && !report->ok && places_first && report->placed == 0 && report->removed == 0)
            take_back(report_to_result(*report).error());
        LT_ASSIGN_OR_RETURN(helper::Report done, std::move(report));
        LT_ASSIGN_OR_RETURN(notes, report_to_result(std::move(done)));
    }
    stop_point("recording");
    if (auto committed = run.commit(); !committed) {
        if (!run.make_plan)
            return fail(std::move(committed).error());
        // The plan ran to its end: only the records lag, and the intent that still stands says
        // what the files are.
        const std::string& why = committed.error().message;
        return fail(std::string(not_recorded_code),
                    run.change->action == model::PendingAction::uninstall
                        ? fmt::format("the files are removed but that couldn't be recorded: {}; "
                                      "try again",
                                      why)
                        : fmt::format("the files are in place but couldn't be recorded: {}; "
                                      "try Verify",
                                      why));
    }
    return notes;
}

}  // namespace lt::engine
