#include "client/actions/uninstall.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/actions/log_targets.h"
#include "client/api/error.h"
#include "client/engine/pending.h"
#include "client/engine/uninstall_files.h"
#include "client/library/errors.h"
#include "client/library/queue.h"
#include "client/library/reconcile.h"
#include "client/library/snapshot.h"
#include "core/log.h"
#include "core/product_id.h"

namespace lt::actions {
namespace {

double seconds_since(const Clock& clock, Clock::Instant start) {
    return std::chrono::duration<double>(clock.now() - start).count();
}

Result<std::vector<std::string>> remove_files(const UninstallServices& context,
                                              std::string_view slug, const std::string& name) {
    library::Library& library = context.library;
    try {
        engine::InstallLocations locations = library::product_context(library, slug);
        std::shared_ptr<const engine::Applier> applier =
            context.make_applier ? context.make_applier(locations)
                                 : engine::make_applier(locations, library.helper_dir);
        return engine::uninstall_product_files(locations, *applier, library.products_dir / slug,
                                               name, library::product_record(library, slug),
                                               library::claimed_by_others(library, slug));
    } catch (const std::exception& e) {
        return fail("io", e.what());
    }
}

// The uninstall once the product is marked: none of its jobs can start. `files_gone` tells
// whether it got as far as removing the product's files.
Result<void> uninstall_marked(const UninstallServices& context, std::string_view slug,
                              const model::InstalledProduct& record, bool& files_gone) {
    library::Library& library = context.library;
    if (auto busy = library::in_use(
            library,
            {.slug = record.slug, .name = record.name, .kind = record.kind, .installed = &record},
            library::errors::Change::uninstall))
        return fail(std::move(*busy));

    // An install or uninstall of it that stopped half way is recorded first, if it can be.
    if (library::reconcile(library, slug) == engine::Reconciled::uninstalled)
        return {};
    // The installed.json entry goes with the product's folder, once its files are gone.
    LT_ASSIGN_OR_RETURN(std::vector<std::string> notes, remove_files(context, slug, record.name));
    files_gone = true;
    for (const std::string& note : notes) library::emit_notice(context.app, note);
    return {};
}

}  // namespace

Result<void> uninstall_product(const UninstallServices& context, std::string_view slug) {
    library::Library& library = context.library;
    const Clock::Instant start = context.clock.now();
    LT_LOG_INFO(log_target_library, "{}: uninstall started", slug);
    auto failed = [&](Error error) -> Result<void> {
        api::log_command_failure(fmt::format("{}: uninstall (after {:.1f} s)", slug,
                                             seconds_since(context.clock, start)),
                                 error);
        return fail(std::move(error));
    };

    if (!is_product_id(slug))
        return failed(library::errors::bad_product());
    std::optional<model::InstalledProduct> record = library.installed().get(slug);
    // A first install that stopped part-way has no record yet, but its intent names what it
    // may have placed: that is taken away as an installed product's files are.
    if (!record)
        if (auto stopped = engine::read_pending(library.products_dir / slug);
            stopped && stopped->action == model::PendingAction::install)
            record = stopped->record;
    if (!record)
        return failed(library::errors::not_installed());
    // Nothing is removed that couldn't then be forgotten.
    if (auto writable = library.installed().writable(); !writable)
        return failed(std::move(writable).error());
    switch (library::begin_uninstall(library, slug)) {
        case library::UninstallMark::job_running:
            return failed(library::errors::busy_with_own_download());
        case library::UninstallMark::already_marked:
            return failed(library::errors::already_uninstalling(record->name));
        case library::UninstallMark::marked:
            break;
    }

    bool files_gone = false;
    Result<void> done = uninstall_marked(context, slug, *record, files_gone);
    // A refusal, or a failure before any file went, leaves the product's jobs, row and
    // launch-after mark as they were; once its files are gone, they go too.
    bool withdrew = library::end_uninstall(
        library, slug, files_gone ? library::UninstallEnd::removed : library::UninstallEnd::kept);
    if (!done) {
        if (withdrew)
            library::emit_library(context.app, library);
        return failed(std::move(done.error()));
    }
    library::emit_library(context.app, library);
    if (context.start_detection)
        context.start_detection();
    LT_LOG_INFO(log_target_library, "{}: uninstall finished in {:.1f} s", slug,
                seconds_since(context.clock, start));
    return {};
}

}  // namespace lt::actions
