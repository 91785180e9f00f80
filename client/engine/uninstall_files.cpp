#include "client/engine/uninstall_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>

#include "client/engine/applier.h"
#include "client/engine/file_ops_plan.h"
#include "client/engine/intent_run.h"
#include "client/engine/log_targets.h"
#include "client/engine/shared_files.h"
#include "client/engine/stored_records.h"
#include "client/engine/winlayout.h"
#include "core/check.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "helper/shell.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

// Why nothing of the product can be removed: what is on disk is known only from its records.
Error records_refusal(const fs::path& product_dir, std::string_view name, const Error& why) {
    const std::string file = (product_dir / manifest_file_name).string();
    if (why.code == "records_newer")
        return Error{why.code, fmt::format("{} was installed by a newer version of Loomtide ({} is "
                                           "of {}); update Loomtide to uninstall it.",
                                           name, file, why.message)};
    const std::string what = why.code == "records_missing"
                                 ? fmt::format("is missing ({})", file)
                                 : fmt::format("can't be read ({}: {})", file, why.message);
    return Error{why.code, fmt::format("Loomtide's record of the files of {} {}, so it can't tell "
                                       "what to remove. Verify {} to restore the record, then "
                                       "uninstall it.",
                                       name, what, name)};
}

// Drops each path that an earlier one equals, keeping the order: positions are sorted, not
// the paths copied into a set.
void keep_first_of_each(std::vector<std::string>& paths) {
    LT_CHECK(paths.size() < UINT32_MAX, "fewer than 2^32 paths");
    std::vector<std::uint32_t> order(paths.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return paths[a] < paths[b]; });
    std::vector<bool> again(paths.size());
    for (std::size_t k = 1; k < order.size(); ++k)
        if (paths[order[k]] == paths[order[k - 1]])
            again[order[k]] = true;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (again[i])
            continue;
        if (kept != i)
            paths[kept] = std::move(paths[i]);
        ++kept;
    }
    paths.resize(kept);
}

}  // namespace

Result<std::vector<std::string>> uninstall_product_files(
    const InstallLocations& locations, const Applier& applier, const fs::path& product_dir,
    std::string_view product_name, const ProductRecord& record, const ClaimedFiles& claimed) {
    // An install or uninstall that stopped half way may have left more than the records name;
    // a first install that stopped has no manifest yet, and its intent names all it may have
    // placed.
    auto pending = read_pending(product_dir);
    // Without a list of the installed files nothing is removed and nothing forgotten: an
    // uninstall that removed nothing would leave every file, shortcut and entry behind.
    auto loaded = load_stored_manifest(product_dir);
    if (!loaded)
        return fail(records_refusal(product_dir, product_name, loaded.error()));
    if (!*loaded && !pending)
        return fail(records_refusal(product_dir, product_name, Error{"records_missing", ""}));
    std::optional<model::Manifest> manifest = std::move(*loaded);
    auto applied = read_applied(product_dir);
    std::vector<std::string> removes;
    auto remove = [&](std::string path, const std::optional<model::Applied>& layout) {
        if (!layout || !is_preserved(&layout->layout, path))
            removes.push_back(std::move(path));
    };
    // The paths are taken from the manifest, which goes: a large build's are held once.
    if (manifest) {
        removes.reserve(manifest->files.size());
        for (auto& entry : manifest->files) remove(std::move(entry.path), applied);
        manifest.reset();
    }
    // A manifest's paths are distinct; those of an intent may be the manifest's again.
    if (pending) {
        for (const auto& entry : pending->manifest.files) remove(entry.path, pending->applied);
        for (const auto& path : pending->removes) remove(path, std::nullopt);
        keep_first_of_each(removes);
    }
    for (const auto& path : removes) LT_TRY(install_path(locations, path));
    // Another product's file stays, whatever this product's records say of it.
    drop_shared_removes(removes, locations, claimed);

    LT_ASSIGN_OR_RETURN(Plan plan, plan_file_ops(model::Manifest{}, product_dir, {}, removes, 0));
    std::vector<Op> shell_ops;
    for (const std::optional<model::Applied>& layout :
         {applied, pending ? pending->applied : std::nullopt}) {
        for (auto& op : plan_windows_layout(layout, std::nullopt, "", false))
            if (std::find(shell_ops.begin(), shell_ops.end(), op) == shell_ops.end())
                shell_ops.push_back(std::move(op));
    }
    plan.ops.insert(plan.ops.end(), shell_ops.begin(), shell_ops.end());
    // The helper's record of installs: this account no longer lists any file of the product.
    const std::string slug = product_dir.filename().string();
    if (!locations.install_root)
        plan.install = helper::PlanInstall{slug, std::nullopt, {}, std::nullopt, true};
    model::PendingChange change;
    change.action = model::PendingAction::uninstall;
    change.removes = std::move(removes);
    change.shell.ops = std::move(shell_ops);
    IntentRun run{.product_dir = product_dir,
                  .applier = &applier,
                  .change = &change,
                  .make_plan = nullptr,
                  .commit = [&] { return commit_uninstall(product_dir, record); },
                  .never_started = nullptr,
                  .label = "uninstall " + std::string(product_name),
                  .slug = slug,
                  .stop = {}};
    if (!plan.ops.empty())
        run.make_plan = [&]() -> Result<Plan> { return std::move(plan); };
    return run_under_intent(run);
}

}  // namespace lt::engine
