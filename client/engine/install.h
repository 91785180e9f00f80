#pragma once

// Installing, updating and repairing one product from the release's install answer, in three
// steps: plan_install checks the build, compares it with what is installed, plans the files to
// write and remove and the chunks to fetch, and checks the free space (install_plan.h);
// fetch_and_stage downloads and assembles and hashes the staged files (fetch_stage.h);
// apply_and_record plans the Windows layout, applies, and records what is now installed
// (apply_record.h).
//
// Error codes of install_build:
//   bad_build, unsupported_arch, nothing_selected, unsupported_target, layout_changed,
//   disk_full       the build can't be installed here (nothing on disk changed); bad_build
//                   also when it would replace another product's file with other content
//   cancelled       "paused": the stop flag was seen
//   network, http, corrupt, io
//                   a download or a disk write failed (chunk_download.h)
//   helper, helper_missing, helper_older, auth_cancelled, install_failed
//                   applying the plan failed (applier.h)
//   not_recorded    every file is in place but the records couldn't be written (intent_run.h)
// Nothing is rolled back: the chunk cache and the staging folder stay for the next attempt,
// and the stored records change only after success. Before anything installed changes, the
// intent is recorded (pending.h), so that a plan stopped half way is never lost track of.

#include "client/engine/install_plan.h"
#include "client/engine/install_request.h"
#include "core/result.h"

namespace lt::engine {

[[nodiscard]] Result<InstallOutcome> install_build(const InstallRequest& request);

}  // namespace lt::engine
