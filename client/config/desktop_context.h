#pragma once

#include <memory>

#include "client/config/app_config.h"
#include "desktop/types.h"

namespace lt::config {

/// What the desktop framework is built from, served by `context`: the identity, the asset
/// server (get_asset), the permission check and the default window icon. The context stays
/// shared and read-only.
desktop::Context desktop_context(const std::shared_ptr<const AppContext>& context);

}  // namespace lt::config
