#include "client/engine/apply_record.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "client/engine/applier.h"
#include "client/engine/file_ops_plan.h"
#include "client/engine/intent_run.h"
#include "client/engine/log_targets.h"
#include "client/engine/manifest.h"
#include "client/engine/pending.h"
#include "client/engine/shared_files.h"
#include "client/engine/stored_records.h"
#include "client/engine/targets.h"
#include "client/engine/winlayout.h"
#include "client/logging/logger.h"
#include "core/check.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

using model::FileEntry;
using model::Manifest;

// The install the plan changes, for the helper's record of installs: the product, its channel
// and the machine-wide files already there that the helper lists without placing them.
std::optional<helper::PlanInstall> plan_install_of(const InstallRequest& request,
                                                   const InstallPlan& plan) {
    if (request.locations.install_root)
        return std::nullopt;  // no helper: nobody else's install to share files with
    helper::PlanInstall install{request.answer.slug,
                                std::string(json::spelling(request.answer.channel)),
                                {},
                                request.installed_channel,
                                plan.lists_all_kept};
    install.kept.reserve(plan.kept.size());
    for (const std::string& path : plan.kept) {
        const FileEntry& entry = plan.working_entry(path);
        auto split = split_target_path(path);
        LT_CHECK(split.has_value(), "kept files are build paths");
        install.kept.push_back({split->first, std::move(split->second), entry.hash, entry.size});
    }
    return install;
}

// The build's files that are now on disk as this build has them: those written, and those
// already there with the build's content.
std::vector<std::string> on_disk_as_built(const std::vector<std::string>& writes,
                                          const FileChanges& changes, const Manifest& built) {
    std::vector<std::string> paths = writes;
    for (const FileEntry& entry : built.files) {
        const FileEntry* present = changes.present.find(entry.path);
        if (present && present->hash == entry.hash)
            paths.push_back(entry.path);
    }
    return paths;
}

// The plan of the install's operations, made once its intent is written: its placements (a
// preserved file's as a seed, never replacing the user's), its removals with their folders'
// prunes, then its shortcuts and entry. The writes' paths go on into the placements, unless
// the shared records need them once the plan is done: a large build's paths are not held
// twice.
Result<Plan> install_operations(const InstallRequest& request, const InstallPlan& plan,
                                model::PendingChange& change,
                                std::optional<helper::PlanInstall> install) {
    const model::WindowsInstall* new_layout =
        request.locations.layout ? &*request.locations.layout : nullptr;
    std::vector<std::string> placed;
    if (request.claimed.empty())
        placed = std::move(*change.writes);
    else
        placed = *change.writes;
    LT_ASSIGN_OR_RETURN(Plan ops, plan_file_ops(change.manifest, plan.staging, std::move(placed),
                                                change.removes, 0, change.shell.ops.size()));
    for (Op& op : ops.ops) {
        if (auto* place = std::get_if<helper::op::Place>(&op))
            place->seed = is_preserved(
                new_layout, std::string(helper::target_name(place->root)) + "/" + place->path);
    }
    ops.ops.insert(ops.ops.end(), change.shell.ops.begin(), change.shell.ops.end());
    ops.install = std::move(install);
    return ops;
}

// What only fetching and staging needed goes before the operations are made: the chunks
// and, unless the shared records ask which files are present, the installed files' entries.
void drop_fetch_state(const InstallRequest& request, InstallPlan& plan) {
    plan.to_download = {};
    plan.changes.needed = {};
    plan.changes.reuse = {};
    if (request.claimed.empty()) {
        plan.changes.present = {};
        plan.intact = {};
    }
}

// The install's intent. The working manifest and the writes move on into it and then the
// records: a large build is held once.
model::PendingChange install_change(const InstallRequest& request, InstallPlan& plan,
                                    ShellAndRemovals shell) {
    model::PendingChange change;
    change.action = model::PendingAction::install;
    change.record = request.record ? std::optional(request.record(plan.working)) : std::nullopt;
    change.manifest = std::move(plan.working);
    change.applied = std::move(shell.applied);
    change.removes = std::move(shell.removes);
    change.writes = std::move(plan.changes.writes);
    change.shell.ops = std::move(shell.shell);
    return change;
}

// The records written once the plan is done. The others' records follow before this one's: a
// crash between leaves the intent, whose reconcile follows them again.
Result<void> commit_records(const InstallRequest& request, const FileChanges& changes,
                            const model::PendingChange& change, std::string& digest) {
    if (!request.claimed.empty())
        for (const std::string& failed : follow_shared_records(
                 change.manifest, on_disk_as_built(*change.writes, changes, change.manifest),
                 request.locations, request.claimed))
            LT_LOG_WARN(log_target, "{}: a product sharing its files kept its old record: {}",
                        request.answer.slug, failed);
    return commit_install(request.product_dir, change, request.records, &digest);
}

// The user wasn't allowed or didn't want the change, or it failed before it changed anything:
// nothing of it stays, neither staged copies nor downloads (a pause keeps them for the resume).
void discard_attempt(const InstallRequest& request, const InstallPlan& plan, const Error& why) {
    if (why.code != "auth_cancelled" && why.code != "install_failed" && why.code != "helper_older")
        return;
    (void)discard_folder(request.records, plan.staging);
    (void)discard_folder(request.records, plan.cache);
    // A product folder made for this attempt alone goes too.
    ::rmdir(request.product_dir.c_str());
}

// The helper lists the product's machine-wide files as manifest.json (of `digest`) now has
// them: the next plan names it only the new ones. Noted in the generation the run left, where
// nothing but this version's helper changed the record since planning found it (when it found
// none, the plan listed every file anyway). A note that can't be written costs a longer plan
// then.
void note_listed_files(const InstallRequest& request, const InstallPlan& plan,
                       const Manifest& manifest, const std::string& digest) {
    const bool machine_wide =
        request.applier &&
        std::any_of(manifest.files.begin(), manifest.files.end(), [&](const FileEntry& entry) {
            return machine_wide_file(request.locations, entry.path);
        });
    if (!machine_wide)
        return;
    const std::optional<std::string> now = request.applier->record_generation();
    if (now && (!plan.record_generation || plan.record_generation == now))
        (void)note_listed_by_helper(request.product_dir, digest, *now);
}

}  // namespace

Result<InstallOutcome> apply_and_record(const InstallRequest& request, InstallPlan plan) {
    drop_fetch_state(request, plan);
    std::optional<helper::PlanInstall> install = plan_install_of(request, plan);
    ShellAndRemovals shell = shell_and_removals(request, plan);
    drop_shared_removes(shell.removes, request.locations, request.claimed);
    const std::size_t files_removed = shell.removes.size();
    const std::size_t files_written = plan.changes.writes.size();
    model::PendingChange change = install_change(request, plan, std::move(shell));

    const bool keeps = install && !install->kept.empty();
    const bool applies =
        !change.writes->empty() || !change.removes.empty() || !change.shell.ops.empty() || keeps;
    if (applies) {
        // The last moment a pause is taken: once the intent is written the plan runs to its
        // end and is recorded.
        LT_TRY(check_stop(request.stop));
        if (request.before_apply)
            LT_TRY(request.before_apply());
    }
    std::string digest;
    IntentRun run{.product_dir = request.product_dir,
                  .applier = request.applier.get(),
                  .change = &change,
                  .make_plan = nullptr,
                  .commit = [&] { return commit_records(request, plan.changes, change, digest); },
                  .never_started = [&](const Error& why) { discard_attempt(request, plan, why); },
                  .label = "install " + request.answer.name,
                  .slug = request.answer.slug,
                  .stop = request.stop,
                  .reporter = request.reporter.get()};
    if (applies)
        run.make_plan = [&] {
            return install_operations(request, plan, change, std::move(install));
        };
    LT_ASSIGN_OR_RETURN(std::vector<std::string> notes, run_under_intent(run));
    note_listed_files(request, plan, change.manifest, digest);
    return InstallOutcome{.manifest = std::move(change.manifest),
                          .notes = std::move(notes),
                          .bytes_needed = plan.bytes_needed,
                          .files_written = files_written,
                          .files_removed = files_removed};
}

}  // namespace lt::engine
