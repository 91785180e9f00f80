#pragma once

// The update check: a long-lived loop that keeps the catalogue fresh and, with auto-update on,
// queues updates of installed products that may update now. It passes once at start, then
// every 600 s or at once when `update_wake` is notified (auto-update switched on, a finished
// sign-in). Every failure ends the pass, never the loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/api/api_client.h"
#include "client/library/catalogue.h"
#include "client/library/library.h"
#include "client/library/services.h"
#include "client/model/catalogue.h"
#include "client/model/stores.h"
#include "core/app_host.h"
#include "core/clock.h"
#include "platform/credentials.h"

namespace lt::library {

/// The time between two passes when nobody wakes the loop.
inline constexpr std::chrono::seconds update_check_period{600};
/// What the loop reaches. Lives as long as the loop.
struct UpdateCheckServices : Services {
    Clock& clock = system_clock();
    std::chrono::milliseconds catalogue_time_limit = default_catalogue_time_limit;
};

/// How one pass ended.
enum class PassEnd {
    no_session,  // nothing stored (or the store failed): no request was sent
    failed,      // the product list could not be had; the catalogue stays
    dropped,     // the account signed out meanwhile: nothing of the answer was kept
    done,
};

/// One pass: fetches the product list, makes it the catalogue, sends "products", starts a
/// detection run and, with auto-update on, queues what may update now and logs why the rest
/// waits; then sends "library".
PassEnd run_update_pass(UpdateCheckServices& services, std::stop_token stop = {});

/// The loop: a pass, then a wait on `update_wake` or the period, until `stop`.
void run_update_check(UpdateCheckServices& services, std::stop_token stop);

/// Runs the loop on a thread of its own; destroying the handle stops and joins it.
std::jthread start_update_check(UpdateCheckServices& services);

/// Whether updating an installed product from `head` would ask for administrator rights, judged
/// from the layout (the head's, else the product's) and the targets (the installed record's,
/// else the head's). Without an install-root override only per-user updates run unattended.
bool needs_permission(const model::Product& product, const model::ChannelBuild& head,
                      const model::InstalledProduct& installed);

}  // namespace lt::library
