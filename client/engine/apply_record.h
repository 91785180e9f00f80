#pragma once

// The last step of an install: the plan of file and shell operations (the staged files to
// place, the files to remove with a legacy uninstaller the new entry replaces, the Windows
// layout), the intent recorded before anything is applied (pending.h), the plan applied by the
// applier (the elevated helper or in process), and the product's records written once it is
// done.

#include <optional>
#include <string>
#include <vector>

#include "client/engine/install_plan.h"
#include "client/engine/install_request.h"
#include "client/engine/plan_ops.h"
#include "core/result.h"

namespace lt::engine {

/// What the install did, all but bytes_downloaded (fetch_and_stage's). Error codes: io (the intent
/// can't be written), not_recorded (the plan ran but the records can't be written), those of
/// before_apply, and those of applier.h. The plan's
/// working manifest moves on into the records and the outcome: a large build is held once.
[[nodiscard]] Result<InstallOutcome> apply_and_record(const InstallRequest& request,
                                                      InstallPlan plan);

}  // namespace lt::engine
