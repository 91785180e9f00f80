#pragma once

// The order that lets a crash anywhere in a plan be recovered from (pending.h): the intent is
// written before anything of the plan runs, taken back when nothing of it ran, and the
// records are written only once the plan is done.

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/job_control.h"
#include "client/engine/plan_ops.h"
#include "client/model/pending.h"
#include "core/result.h"

namespace lt::engine {

class Applier;

/// A plan to run under an intent, and what goes with it.
struct IntentRun {
    std::filesystem::path product_dir;
    /// Applies the plan (may be none when there is no plan to make).
    const Applier* applier = nullptr;
    /// What the plan is about to do (written to pending.json first).
    const model::PendingChange* change = nullptr;
    /// Makes the plan, once the intent is written: a large build's intent text and its
    /// operations are never held at once. None: there is nothing to apply, only to record.
    std::function<Result<Plan>()> make_plan;
    /// Writes the product's records once the plan is done (commit_install, commit_uninstall).
    std::function<Result<void>()> commit;
    /// Told why, when nothing of the plan ran, once the intent is taken back.
    std::function<void(const Error&)> never_started;
    std::string label;      // names the job in the log ("install Demo")
    std::string_view slug;  // names the product in warnings
    std::stop_token stop;   // a pause, as the applier takes it
    /// Hears when the plan waits for another account's install (none: nobody watches).
    ProgressReporter* reporter = nullptr;
};

/// A plan that ran to its end whose records couldn't be written: the intent stands, and the
/// message says what puts the product right (Verify after an install, the uninstall again).
inline constexpr std::string_view not_recorded_code = "not_recorded";

/// Runs the plan under its intent: writes the intent (stop point "intent"), makes and applies
/// the plan, takes the intent back (an earlier one comes back) when nothing of it ran (nor
/// changed anything: it failed at its first file), then
/// (stop point "recording") commits. The applied plan's notes. Error codes: io (the intent
/// can't be written: nothing is applied), those of make_plan, of the applier, install_failed
/// (report_to_result), not_recorded when commit fails after the plan ran, and those of commit
/// when there was no plan. A failure leaves the intent standing exactly when the plan may have
/// changed something (intent_stands).
[[nodiscard]] Result<std::vector<std::string>> run_under_intent(const IntentRun& run);

}  // namespace lt::engine
