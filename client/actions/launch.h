#pragma once

// The launch action: starts an installed application, updating it first when its chosen
// channel has another build. The release server gets a few seconds to answer; without an
// answer the installed copy starts.

#include <chrono>
#include <string_view>

#include "client/api/api_client.h"
#include "client/library/library.h"
#include "client/library/services.h"
#include "client/model/payloads.h"
#include "core/app_host.h"
#include "core/result.h"
#include "platform/credentials.h"

namespace lt::actions {

/// How long a launch waits for the release server before it starts the installed copy.
inline constexpr std::chrono::seconds launch_check_timeout{8};

/// What the launch action uses. Any thread may run it, several at once; it holds no lock
/// across the request or the start.
struct LaunchServices : library::Services {
    std::chrono::milliseconds check_timeout = launch_check_timeout;
};

/// "updating" when the product's job (one already pending, or the update queued now) starts
/// the application once it ends; "started" when it was started now. With `skip_update` the
/// installed copy starts without asking the server or waiting for a job. Errors:
/// bad_product (a slug that is not a product id), not_installed, not_launchable ("plug-ins open
/// inside your DAW") and those of launch_installed; each is logged as "{slug}: launch
/// failed: ...".
[[nodiscard]] Result<model::LaunchOutcome> launch_product(const LaunchServices& context,
                                                          std::string_view slug, bool skip_update);

}  // namespace lt::actions
