#pragma once

// Carries out a plan: the operations that need administrator rights go to loomtide-helper
// (plan file, report socket), then the current user's own operations run in this process
// through the helper's executor. Under the install-root override everything runs in process.
//
// Error codes of `apply` (a report with ok false is not an error; see report_to_result):
//   helper, helper_untrusted, auth_cancelled, cancelled, helper_abandoned
//                           the elevated run failed or was cut short (helper_handoff.h)
//   helper_missing          no loomtide-helper beside the launcher
//   io                      the plan file couldn't be written
//   too_large               the change takes more plan files than one run of the helper
//                           takes

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/engine/helper_handoff.h"
#include "client/engine/install_locations.h"
#include "client/engine/job_control.h"
#include "client/engine/plan_ops.h"
#include "core/result.h"
#include "helper/context.h"
#include "helper/loomtide_folders.h"
#include "helper/report.h"
#include "helper/validate.h"
#include "platform/elevated_start.h"

namespace lt::engine {

/// What one run of the helper takes: at most `files` plan files, each of at most `ops`
/// operations and kept files and `bytes` bytes. While they fit in `files`, the plan files hold
/// at most `file_ops` each: the helper holds a plan file whole while it runs, and a smaller one
/// holds less.
struct RunLimits {
    std::size_t ops = helper::max_plan_ops;
    std::uint64_t bytes = helper::max_plan_file_size;
    std::size_t files = helper::max_plans_per_run;
    std::size_t file_ops = 100'000;

    /// The most operations one run takes: as many plan files as it takes, each full.
    [[nodiscard]] std::size_t most_ops() const;
    /// The most bytes of operations and kept files that one run surely takes.
    [[nodiscard]] std::uint64_t most_bytes() const;
    /// Whether the plan files of one run surely carry `items` operations and kept files whose
    /// texts take `item_bytes` bytes at most, frame included.
    [[nodiscard]] bool carries(std::size_t items, std::uint64_t item_bytes) const;
};

/// What a plan file holds besides its operations and kept files, and the largest of those, at
/// most: a file closed because the next item didn't fit is fuller than its bytes less this.
inline constexpr std::uint64_t plan_file_room = std::uint64_t{64} * 1024;

class Applier {
public:
    virtual ~Applier() = default;
    /// Runs the plan; `label` names the job in the log ("install {}", "uninstall {}"). `stop`
    /// (a pause) cuts the elevated part short as helper_handoff.h says. `reporter`, when given,
    /// hears when the elevated part waits for another account's install.
    [[nodiscard]] virtual Result<helper::Report> apply(
        const Plan& plan, std::string_view label, std::stop_token stop,
        ProgressReporter* reporter = nullptr) const = 0;
    /// What one run of the helper takes: planning refuses a change beyond it.
    [[nodiscard]] virtual RunLimits run_limits() const { return {}; }
    /// The generation of the helper's record of installs while it is as a helper of this
    /// version left it (installs_record.h); none when another version's helper changed it
    /// since, or there is no helper.
    [[nodiscard]] virtual std::optional<std::string> record_generation() const {
        return std::nullopt;
    }
};

/// Where the elevated part finds its program and how it starts it (tests replace both).
struct ElevatedRunner {
    /// The launcher's own program; loomtide-helper is looked for beside it. None: this
    /// process's executable.
    std::optional<std::filesystem::path> launcher_exe;
    const platform::Elevator* elevator = nullptr;  // none: platform::system_elevator()
    std::chrono::milliseconds grace = report_grace;
    std::chrono::milliseconds limit = helper_time_limit;
    /// What one plan file may hold, and how many one run takes: the helper's bounds.
    RunLimits limits = {};
};

/// The in-process applier under the override, else the one that hands machine-wide work to
/// the helper; plan files go to `helper_dir`.
std::shared_ptr<const Applier> make_applier(const InstallLocations& locations,
                                            const std::filesystem::path& helper_dir,
                                            ElevatedRunner runner = {});

/// Removes the plan files that a launcher which ended during a helper run left behind. Only a
/// running apply uses a plan file, so call it before the first one (at start-up).
void remove_stale_plan_files(const std::filesystem::path& helper_dir);

/// The operations and kept files one plan file of a plan carries: [begin, end) of each.
struct PlanFileSpan {
    std::size_t ops_begin = 0, ops_end = 0;
    std::size_t kept_begin = 0, kept_end = 0;
    bool operator==(const PlanFileSpan&) const = default;
};

/// How the plan files that carry `plan` share it, in order: one, unless its operations and
/// kept files take more than one file may (`limits.file_ops` of them, or `limits.ops` where
/// files of `file_ops` would be more than `limits.files`; `limits.bytes` bytes); then as many
/// as it takes, which the helper applies in one run, each as full as it may be, the operations
/// first and then the kept files. Each names the plan's install. {too_large, why} when no
/// `limits.files` plan files can carry it.
[[nodiscard]] Result<std::vector<PlanFileSpan>> plan_file_layout(const Plan& plan,
                                                                 const RunLimits& limits);
/// The text of one plan file of the layout.
std::string plan_file_text(const Plan& plan, const PlanFileSpan& span);
/// Every plan file's text of the layout.
[[nodiscard]] Result<std::vector<std::string>> plan_file_texts(const Plan& plan,
                                                               const RunLimits& limits);

/// The elevated plan and the in-process plan; migrations go to neither. The elevated plan
/// carries the install the plan changes (`install`), whose kept files are machine-wide.
std::pair<Plan, Plan> split_plan_ops(const std::vector<Op>& ops, bool per_user,
                                     const std::optional<helper::PlanInstall>& install = {});

/// The log line of one part of an apply and whether it is a warning.
struct HelperLogLine {
    bool warn = false;
    std::string text;
};
HelperLogLine helper_report_line(std::string_view mode, std::string_view label,
                                 std::size_t op_count, const Result<helper::Report>& result);
void log_helper_report(std::string_view mode, std::string_view label, std::size_t op_count,
                       const Result<helper::Report>& result);

/// Whether an error of `apply` means that no operation of the plan ran: the elevation was
/// declined or left unanswered (auth_cancelled), a pause closed the prompt (cancelled), the
/// helper program is missing or could have been replaced (helper_missing, helper_untrusted),
/// is older than the launcher and refused the plan as it read it (helper_older), the plan
/// files couldn't be written (io) or can't carry the change (too_large). Other errors
/// may come after the helper did part of the plan.
bool apply_never_started(const Error& error);

/// The report's notes when it is ok, else {install_failed, its error}.
[[nodiscard]] Result<std::vector<std::string>> report_to_result(helper::Report report);

/// The diagnostics line about the helper program.
std::string helper_status();

/// The helper program's file name beside the launcher.
using helper::helper_program_name;

}  // namespace lt::engine
