#pragma once

// Starting loomtide-helper with administrator rights for one plan and reading its report from
// the report socket (the stand-in for the named pipe) that the launcher listens on for this one
// run. The program is started by a `platform::Elevator`, which tests replace so that nothing
// ever prompts.
//
// Error codes of a run:
//   helper            bad arguments, no channel, the program didn't start, ended without a
//                     report, or answered something that is not one report
//   helper_untrusted  the program could have been replaced by someone other than root
//   auth_cancelled    the user declined the password prompt, left it unanswered for the whole
//                     time limit, or was refused (polkit said no, three wrong passwords), or
//                     no authentication agent could ask (its message says so): nothing ran
//   cancelled         a pause closed the password prompt (nothing ran)
//   helper_abandoned  the program was still at work after a pause or the time limit: the
//                     launcher stopped waiting, and it may still finish its changes

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "helper/report.h"
#include "platform/elevated_start.h"

namespace lt::engine {

/// One plan file of a run and the BLAKE3 hash of its bytes.
struct PlanFile {
    std::filesystem::path path;
    std::string hash;
};

/// The parameter text of the program's command line: apply "<plan>" <hash> "<pipe>", with a
/// plan and its hash for each plan file of the run, or why the values can't be passed (code
/// "helper").
Result<std::string> helper_arguments(std::span<const PlanFile> plans, std::string_view pipe_name);
/// The same for a run of one plan file.
Result<std::string> helper_arguments(std::string_view plan_path, std::string_view hash,
                                     std::string_view pipe_name);

/// How long to wait for the report once the program has ended, twice (before and after the
/// socket is shut down), and for a program at work to end after a pause.
inline constexpr std::chrono::seconds report_grace{5};

/// The longest a run may take, the password prompt included: a local copy of the largest
/// product takes minutes, so a run still going after this is stuck.
inline constexpr std::chrono::minutes helper_time_limit{30};

/// What bounds one run.
struct HelperWait {
    /// A pause: it closes a password prompt that is still open, so nothing runs; a program
    /// already at work as root can't be stopped half way, so it gets `grace` to end, after
    /// which the run stops waiting for it.
    std::stop_token stop = {};
    /// The prompt and the program together; then the run ends as after a pause, with no grace.
    std::chrono::milliseconds limit = helper_time_limit;
    std::chrono::milliseconds grace = report_grace;
    /// Told (true) when the program starts waiting for another account's run on this computer
    /// to let go of the record of installs, and (false) when its turn came. The wait is not
    /// part of `limit`: it has a bound of its own, as long, after which (or after a pause) the
    /// program is told to stop waiting and ends without changing anything.
    std::function<void(bool)> waiting = {};
};

/// Runs the program for the plan files, which it applies in order as one change (one
/// approval), and returns its report. The report socket is bound first, and only then does
/// `write_plans` put the plan files in place (giving each its hash, when it had none yet):
/// whoever sees a plan appear finds the socket's name taken already. Blocks until the program has
/// ended, then at most about twice `grace`; or until `wait` ends the run. A program the run stopped
/// waiting for keeps the report socket until it ends, so no one else can take the name and its
/// report; its late outcome is logged.
[[nodiscard]] Result<helper::Report> run_helper_elevated(
    const std::filesystem::path& program, std::span<const PlanFile> plans,
    std::string_view pipe_name, const platform::Elevator& elevator, const HelperWait& wait = {},
    const std::function<Result<void>()>& write_plans = {});
/// The same for a run of one plan file.
[[nodiscard]] Result<helper::Report> run_helper_elevated(
    const std::filesystem::path& program, const std::filesystem::path& plan_path,
    std::string_view hash, std::string_view pipe_name, const platform::Elevator& elevator,
    const HelperWait& wait = {}, const std::function<Result<void>()>& write_plan = {});

/// The report bytes as the launcher reads them: one JSON report, white space after it allowed.
[[nodiscard]] Result<helper::Report> parse_helper_report(std::string_view bytes);

}  // namespace lt::engine
