#pragma once

// Starting loomtide-helper with administrator rights for one plan and reading its report from
// the report socket (the stand-in for the named pipe) that the launcher listens on for this one
// run. The program is started by a `platform::Elevator`, which tests replace so that nothing
// ever prompts.
//
// Error codes of a run:
//   helper          bad arguments, no channel, the program didn't start, ended without a
//                   report, or answered something that is not one report
//   auth_cancelled  the user declined the password prompt

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "helper/report.h"
#include "platform/elevated_start.h"

namespace lt::engine {

/// The parameter text of the program's command line: apply "<plan>" <hash> "<pipe>", or why
/// the values can't be passed (code "helper").
Result<std::string> helper_arguments(std::string_view plan_path, std::string_view hash,
                                     std::string_view pipe_name);

/// How long to wait for the report once the program has ended, twice (before and after the
/// socket is shut down).
inline constexpr std::chrono::seconds report_grace{5};

/// Runs the program for one plan and returns its report. The report socket is bound first, and
/// only then does `write_plan` put the plan file in place: whoever sees the plan appear finds
/// the socket's name taken already. Blocks until the program has ended, then at most about
/// twice `grace`.
[[nodiscard]] Result<helper::Report> run_helper_elevated(
    const std::filesystem::path& program, const std::filesystem::path& plan_path,
    std::string_view hash, std::string_view pipe_name, const platform::Elevator& elevator,
    std::chrono::milliseconds grace = report_grace,
    const std::function<Result<void>()>& write_plan = {});

/// The report bytes as the launcher reads them: one JSON report, white space after it allowed.
[[nodiscard]] Result<helper::Report> parse_helper_report(std::string_view bytes);

}  // namespace lt::engine
