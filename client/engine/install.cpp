#include "client/engine/install.h"

#include <utility>

#include "client/engine/apply_record.h"
#include "client/engine/fetch_stage.h"

namespace lt::engine {

Result<InstallOutcome> install_build(const InstallRequest& request) {
    LT_ASSIGN_OR_RETURN(const InstallPlan plan, plan_install(request));
    LT_ASSIGN_OR_RETURN(std::uint64_t downloaded, fetch_and_stage(request, plan));
    LT_ASSIGN_OR_RETURN(RecordedInstall recorded, apply_and_record(request, plan));
    return InstallOutcome{.manifest = std::move(recorded.manifest),
                          .notes = std::move(recorded.notes),
                          .bytes_downloaded = downloaded,
                          .bytes_needed = plan.bytes_needed,
                          .files_written = plan.changes.writes.size(),
                          .files_removed = recorded.files_removed};
}

}  // namespace lt::engine
