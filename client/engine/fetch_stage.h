#pragma once

// The second step of an install: download the chunks the plan found missing from the cache
// (phase downloading), then assemble and hash every file to write in the staging folder (phase
// installing). Nothing installed changes; the cache and the staging folder stay for the next
// attempt when it fails or is stopped.

#include <cstdint>

#include "client/engine/install_plan.h"
#include "client/engine/install_request.h"
#include "core/result.h"

namespace lt::engine {

/// The bytes downloaded (those the plan named, and any fetched again in place of a damaged cache
/// file or a changed installed file). Error codes: cancelled, and those of chunk_download.h.
[[nodiscard]] Result<std::uint64_t> fetch_and_stage(const InstallRequest& request,
                                                    const InstallPlan& plan);

}  // namespace lt::engine
