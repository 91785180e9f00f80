/*
 * Brings a product's records back into agreement with its files after an interrupted plan, through
 * the engine. `product_record` gives the engine callbacks that save or drop the product's
 * installed.json entry, plus the library's trash. `reconcile` runs the engine's reconcile under
 * the library's `reconcile_run` lock, using `claimed_by_others` so other products' files are left
 * alone. `recover_after_restart` clears stale plan files, then reconciles each product folder with
 * an intent that no running job or uninstall already covers.
 */
#include "client/library/reconcile.h"

#include <system_error>
#include <vector>

#include "client/engine/applier.h"
#include "client/engine/targets.h"
#include "client/engine/uninstall_files.h"
#include "client/library/library_internal.h"
#include "client/library/log_targets.h"
#include "core/log.h"
#include "core/product_id.h"

namespace lt::library {

namespace {

namespace fs = std::filesystem;

}  // namespace

engine::ProductRecord product_record(Library& library, std::string_view slug) {
    // The slug is copied so the callbacks, which hold it by value, don't keep a view into the
    // caller's string.
    std::string key(slug);
    return {[&library, key](const model::InstalledProduct& record) -> Result<void> {
                if (auto saved = library.installed().put(key, record); !saved)
                    return fail("io", saved.error().message);
                return {};
            },
            [&library, key]() -> Result<void> {
                if (auto removed = library.installed().remove(key); !removed)
                    return fail("io", removed.error().message);
                return {};
            },
            &state_of(library).trash};
}

engine::Reconciled reconcile(Library& library, std::string_view slug) {
    // Names that aren't product ids are never reconciled, and nothing is logged for them.
    if (!is_product_id(slug))
        return engine::Reconciled::nothing;
    // Only one reconcile runs at a time, and the lock is held through all of the engine's disk
    // work.
    auto done = state_of(library).reconcile_run.with([&](Stretch&) {
        return engine::reconcile_product(
            library.products_dir / slug, product_context(library, slug),
            product_record(library, slug), [&] { return claimed_by_others(library, slug); });
    });
    if (!done) {
        LT_LOG_WARN(log_target, "{}: couldn't bring its records up to date: {}", slug,
                    done.error().message);
        // A failure counts as a plan still pending, so `run_job` treats the product as stopped
        // part-way.
        return engine::Reconciled::still_pending;
    }
    return *done;
}

engine::ClaimedFiles claimed_by_others(const Library& library, std::string_view slug) {
    std::vector<engine::OtherProduct> others;
    const model::InstalledStore installed = library.installed().all();
    for (const auto& [other, record] : installed) {
        // The product itself is skipped, along with any store key that isn't a product id.
        if (other == slug || !is_product_id(other))
            continue;
        others.push_back(
            {record.name, library.products_dir / other, product_context(library, other)});
    }
    // A product whose first install stopped is in no store yet; its intent names its files.
    std::error_code ec;
    // With the error code, a products folder that can't be opened yields no entries instead of
    // throwing.
    for (const auto& item : fs::directory_iterator(library.products_dir, ec)) {
        std::string other = item.path().filename().string();
        if (other == slug || !is_product_id(other) || installed.contains(other) ||
            !fs::exists(item.path() / engine::pending_file_name, ec))
            continue;
        // The name is empty because there is no store record to take one from.
        others.push_back({{}, item.path(), product_context(library, other), true});
    }
    return engine::index_claimed_files(others);
}

void recover_after_restart(Library& library) {
    // Stale plan files are cleared before any product is reconciled.
    engine::remove_stale_plan_files(library.helper_dir);
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(library.products_dir, ec)) {
        std::string slug = item.path().filename().string();
        if (!fs::exists(item.path() / engine::pending_file_name, ec))
            continue;
        // A job or an uninstall already under way reconciles the product itself.
        bool busy = state_of(library).jobs.with([&](const JobQueue& q) {
            return (q.running && q.running->slug == slug) || q.uninstalling.contains(slug);
        });
        if (!busy)
            reconcile(library, slug);
    }
}

}  // namespace lt::library
