#pragma once

// The plan types the engine builds, shared with the installer helper.

#include "helper/plan.h"

namespace lt::engine {

using helper::InstallScope;
using helper::LinkLocation;
using helper::Op;
using helper::Plan;

}  // namespace lt::engine
