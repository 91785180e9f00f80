#pragma once

#include <cstddef>

#include "core/result.h"
#include "helper/context.h"
#include "helper/plan.h"
#include "helper/report.h"

namespace lt::helper {

// Running a validated plan against a context: the same code in the elevated helper and in the
// launcher's own process.

/// Checks that every place the plan writes to exists in the context and makes the folders its
/// writing operations start from (with their missing parents). What can't be made fails here,
/// before any operation runs: a part of a plan that would fail half way is caught before the
/// other part has changed anything.
[[nodiscard]] Result<void> prepare_start_folders(const Plan& plan, const ApplyContext& context,
                                                 OwnerCheck owners);

/// What execute_plan checks before anything runs: every operation valid, and none in Loomtide's
/// own folders. A plan that fails it changes nothing, the record of installs included.
[[nodiscard]] Result<void> check_operations(const Plan& plan, const ApplyContext& context);

/// check_operations for a plan read from a plan file, which also bounds its operations.
[[nodiscard]] Result<void> check_plan_file(const Plan& plan, const ApplyContext& context);

/// Checks the plan, then runs it as run_checked_plan does.
Report execute_plan(const Plan& plan, const ApplyContext& context, OwnerCheck owners,
                    std::size_t* completed = nullptr);

/// Runs the operations of a plan that check_operations passed in `context`, in order, stopping
/// at the first failure. `completed`, when given, gets the number of operations that ran to
/// their end, in plan order (all of them when the report is ok).
Report run_checked_plan(const Plan& plan, const ApplyContext& context, OwnerCheck owners,
                        std::size_t* completed = nullptr);

}  // namespace lt::helper
