#pragma once

// The plan types the engine builds, shared with the installer helper, and the conversion of the
// model's install targets into the plan's.

#include "client/model/enums.h"
#include "helper/plan.h"

namespace lt::engine {

using helper::InstallScope;
using helper::LinkLocation;
using helper::Op;
using helper::Plan;

/// The same target in the plan's enumeration (both list the targets in one fixed order).
inline helper::InstallTarget plan_target(model::InstallTarget target) {
    return static_cast<helper::InstallTarget>(static_cast<int>(target));
}
inline model::InstallTarget model_target(helper::InstallTarget target) {
    return static_cast<model::InstallTarget>(static_cast<int>(target));
}

}  // namespace lt::engine
