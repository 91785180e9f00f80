#pragma once

// The library's actions behind the front-end's commands: queue installs and verifies, change the
// stored choices of a product, switch auto-update, show a product's files and open its store
// page. Each runs on the thread that dispatches commands, does no long work itself, and answers
// nothing or an error. A failure is logged once as "{label} failed: {code}: {message}"
// (client_lib::ui) and changes nothing; a success that changed something ends by emitting
// "library". Every action that takes a slug refuses one that is not a product id (bad_product)
// before anything else.

#include <functional>
#include <span>
#include <string_view>

#include "client/library/services.h"
#include "client/model/enums.h"
#include "core/app_host.h"
#include "core/result.h"

namespace lt::actions {

/// The rest of a command whose work began where it was called but whose answer waits on the
/// disk (here: emits "library", waits until jobs.json holds the queued job and gives the
/// answer). The dispatcher runs it on the task pool and answers the call with its result.
using Later = std::function<Result<void>()>;

/// Queues an install (also an update, a resume or a retry; a busy product is left as it is), or
/// a verify of an installed product, for the main thread, which must not wait on the disk: the
/// job is queued at once (asks keep their order), errors are answered at once, and the rest is
/// left to the returned function. Errors: bad_product; not_installed (verify); busy while the
/// product is being uninstalled.
Result<Later> queue_install_product(const library::Services& context, std::string_view slug);
Result<Later> queue_verify_product(const library::Services& context, std::string_view slug);

/// Pauses the product's running job, or withdraws its waiting jobs and row and removes what its
/// stopped job left (for a first install, through the helper), then emits "library". Blocks on
/// the disk and the helper, so callers run it off the main thread. Errors: bad_product; busy
/// when it has nothing to cancel but its uninstall, which can't be stopped part-way; what
/// removing the leftovers met (the row comes back failed with it).
Result<void> cancel_download(const library::Services& context, std::string_view slug);

/// Stores the channel; a product that is not installed gets a detection run. Queues nothing.
/// Errors: bad_product, io.
Result<void> set_channel(const library::Services& context, std::string_view slug,
                         model::Channel channel);

/// Stores the formats (sorted, each once) and queues a format change of an installed product.
/// The busy test and the stored change happen under one hold of "queue lock", so a job that
/// starts afterwards always sees the new choice. Errors: bad_product, busy, nothing_selected, io.
Result<void> set_targets(const library::Services& context, std::string_view slug,
                         std::span<const model::InstallTarget> targets);

/// Stores the desktop-shortcut choice and queues a shortcut change of an installed product;
/// busy test and change as in set_targets. Errors: bad_product, busy, io.
Result<void> set_desktop_shortcut(const library::Services& context, std::string_view slug,
                                  bool enabled);

/// Stores the setting; switching it on wakes the update check (also when it was on).
/// Errors: io.
Result<void> set_auto_update(const library::Services& context, bool enabled);

/// Shows the first of the product's locations that exists in the file manager, and answers
/// once the opener has said whether it could; that may take seconds, so callers run it off
/// the main thread. Emits nothing. Errors: bad_product, not_installed, missing_files, io.
Result<void> reveal_product(const library::Services& context, std::string_view slug);

/// Opens the catalogue product's http(s) store page in the browser. Emits nothing.
/// Errors: bad_product, not_found, browser.
Result<void> open_store_page(const library::Services& context, std::string_view slug);

}  // namespace lt::actions
