#pragma once

// The uninstall action: removes an installed product's files, shortcuts and Apps & features
// entry, its product folder and its record, unless its job runs or it is in use. The work runs
// in the action's own task; no downloads row shows it, but the product counts as busy (for
// the queue, the quit confirmation and the exit after a launch) until the action ends.

#include <functional>
#include <memory>
#include <string_view>

#include "client/engine/applier.h"
#include "client/engine/install_locations.h"
#include "client/library/library.h"
#include "client/library/services.h"
#include "core/app_host.h"
#include "core/clock.h"
#include "core/result.h"

namespace lt::actions {

/// The applier for one product's install locations.
using ApplierFactory =
    std::function<std::shared_ptr<const engine::Applier>(const engine::InstallLocations&)>;

/// What the uninstall action uses. Any thread may run it; it blocks on the process list, the
/// file work and the helper, and holds no lock meanwhile.
struct UninstallServices : library::Services {
    /// None: the launcher's own (in process under the install-root override, else through
    /// the elevated helper).
    ApplierFactory make_applier = {};
    const Clock& clock = system_clock();
};

/// Uninstalls the product, also one whose first install stopped part-way (what its intent
/// names goes). Errors: bad_product for a slug that is not a product id; not_installed; busy (its
/// job runs, or another uninstall of it is under way); daw_running and app_running while it is in
/// use; the engine's errors (install_failed, helper, io, ...) with the record kept; io when
/// installed.json can't be written. Every error is logged as
/// "{slug}: uninstall (after {s} s) failed: ...".
///
/// While it runs, none of the product's queued jobs starts and none is queued. A refusal or a
/// failure before any file went changes nothing; once the files are gone, the product's
/// queued jobs, row and launch-after mark go with them, so nothing reinstalls it behind the
/// user's back.
[[nodiscard]] Result<void> uninstall_product(const UninstallServices& context,
                                             std::string_view slug);

}  // namespace lt::actions
