/*
 * Chains planning, fetching and staging, then applying and recording, stopping at the first step
 * that fails.
 */
#include "client/engine/install.h"

#include <cstdint>
#include <utility>

#include "client/engine/apply_record.h"
#include "client/engine/fetch_stage.h"

namespace lt::engine {

Result<InstallOutcome> install_build(const InstallRequest& request) {
    LT_ASSIGN_OR_RETURN(InstallPlan plan, plan_install(request));
    LT_ASSIGN_OR_RETURN(std::uint64_t downloaded, fetch_and_stage(request, plan));
    LT_ASSIGN_OR_RETURN(InstallOutcome outcome, apply_and_record(request, std::move(plan)));
    // The download count comes from the fetch step, not from the outcome apply_and_record returns.
    outcome.bytes_downloaded = downloaded;
    return outcome;
}

}  // namespace lt::engine
