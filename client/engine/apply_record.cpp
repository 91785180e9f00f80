#include "client/engine/apply_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>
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
#include "core/text.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

using model::FileEntry;
using model::Manifest;

bool is_plain_file_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The files to remove: the plan's, and an uninstaller of an earlier way of installing the
// product that is on disk when this install registers the product's entry.
std::vector<std::string> files_to_remove(const InstallRequest& request, const InstallPlan& plan,
                                         const std::optional<model::Applied>& fresh_applied,
                                         std::span<const Op> shell_ops) {
    std::vector<std::string> removal = plan.changes.removes;
    bool registers = std::any_of(shell_ops.begin(), shell_ops.end(), [](const Op& op) {
        return std::holds_alternative<helper::op::UninstallEntry>(op);
    });
    if (!fresh_applied || !registers)
        return removal;
    const Manifest& working = plan.working;
    for (const std::string& path : legacy_uninstaller_paths(fresh_applied->layout)) {
        auto full = install_path(request.locations, path);
        if (!full || !is_plain_file_no_follow(*full))
            continue;
        // Windows names compare without case: the build's own uninstaller is never it.
        bool in_build =
            std::any_of(working.files.begin(), working.files.end(),
                        [&](const FileEntry& e) { return equals_ascii_nocase(e.path, path); });
        bool listed = std::find(removal.begin(), removal.end(), path) != removal.end();
        if (!in_build && !listed)
            removal.push_back(path);
    }
    return removal;
}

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

}  // namespace

ShellAndRemovals shell_and_removals(const InstallRequest& request, const InstallPlan& plan) {
    ShellAndRemovals made;
    made.applied = applied_layout(request, plan.working);
    const bool files_changed = !plan.changes.writes.empty() || !plan.changes.removes.empty() ||
                               plan.resumes_stopped_plan || plan.rewrites_shell;
    made.shell =
        plan_windows_layout(plan.stored_applied, made.applied, request.answer.slug, files_changed);
    made.removes = files_to_remove(request, plan, made.applied, made.shell);
    return made;
}

std::optional<model::Applied> applied_layout(const InstallRequest& request,
                                             const Manifest& working) {
    const auto& layout = request.locations.layout;
    if (!layout)
        return std::nullopt;
    bool desktop_default = std::any_of(
        layout->shortcuts.begin(), layout->shortcuts.end(), [](const model::WindowsShortcut& s) {
            return s.location == model::ShortcutLocation::desktop && s.default_on;
        });
    std::uint64_t bytes = total_file_size(working.files);
    std::uint64_t kb = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
    return model::Applied{*layout, request.answer.version,
                          request.locations.desktop_shortcut.value_or(desktop_default),
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(kb, 0xFFFFFFFFu))};
}

Result<InstallOutcome> apply_and_record(const InstallRequest& request, InstallPlan plan) {
    // What only fetching and staging needed goes before the operations are made: the chunks
    // and, unless the shared records ask which files are present, the installed files' entries.
    plan.to_download = {};
    plan.changes.needed = {};
    plan.changes.reuse = {};
    if (request.claimed.empty()) {
        plan.changes.present = {};
        plan.intact = {};
    }

    std::optional<helper::PlanInstall> install = plan_install_of(request, plan);
    auto [fresh_applied, shell_ops, removal] = shell_and_removals(request, plan);
    drop_shared_removes(removal, request.locations, request.claimed);
    std::optional<model::InstalledProduct> record =
        request.record ? std::optional(request.record(plan.working)) : std::nullopt;
    const std::size_t files_removed = removal.size();
    const std::size_t files_written = plan.changes.writes.size();
    // The working manifest and the writes move on into the intent and the records: a large
    // build is held once.
    model::PendingChange change;
    change.action = model::PendingAction::install;
    change.manifest = std::move(plan.working);
    change.applied = fresh_applied;
    change.record = std::move(record);
    change.removes = std::move(removal);
    change.writes = std::move(plan.changes.writes);
    change.shell.ops = std::move(shell_ops);
    const std::vector<std::string>& writes = *change.writes;

    const bool keeps = install && !install->kept.empty();
    const bool applies =
        !writes.empty() || !change.removes.empty() || !change.shell.ops.empty() || keeps;
    if (applies) {
        // The last moment a pause is taken: once the intent is written the plan runs to its
        // end and is recorded.
        LT_TRY(check_stop(request.stop));
        if (request.before_apply)
            LT_TRY(request.before_apply());
    }
    std::string digest;
    IntentRun run{
        .product_dir = request.product_dir,
        .applier = request.applier.get(),
        .change = &change,
        .make_plan = nullptr,
        .commit =
            [&] {
                // The others' records follow before this one's: a crash between leaves the
                // intent, whose reconcile follows them again.
                if (!request.claimed.empty())
                    for (const std::string& failed : follow_shared_records(
                             change.manifest,
                             on_disk_as_built(*change.writes, plan.changes, change.manifest),
                             request.locations, request.claimed))
                        LT_LOG_WARN(log_target,
                                    "{}: a product sharing its files kept its old record: {}",
                                    request.answer.slug, failed);
                return commit_install(request.product_dir, change, request.records, &digest);
            },
        .never_started =
            [&](const Error& why) {
                // The user wasn't allowed or didn't want the change, or it failed before
                // it changed anything: nothing of it stays, neither staged copies nor
                // downloads (a pause keeps them for the resume).
                if (why.code != "auth_cancelled" && why.code != "install_failed")
                    return;
                (void)discard_folder(request.records, plan.staging);
                (void)discard_folder(request.records, plan.cache);
                // A product folder made for this attempt alone goes too.
                ::rmdir(request.product_dir.c_str());
            },
        .label = "install " + request.answer.name,
        .slug = request.answer.slug,
        .stop = request.stop};
    if (applies)
        run.make_plan = [&] {
            return install_operations(request, plan, change, std::move(install));
        };
    LT_ASSIGN_OR_RETURN(std::vector<std::string> notes, run_under_intent(run));
    // The helper lists the product's machine-wide files as manifest.json now has them: the next
    // plan names it only the new ones. A note that can't be written costs a longer plan then.
    const bool machine_wide =
        !request.locations.install_root && request.applier &&
        std::any_of(change.manifest.files.begin(), change.manifest.files.end(),
                    [&](const FileEntry& entry) {
                        auto split = split_target_path(entry.path);
                        return split && request.applier->machine_wide(split->first);
                    });
    // Noted in the generation the run left, where nothing but this version's helper changed the
    // record since planning found it (when it found none, the plan listed every file anyway).
    if (machine_wide) {
        const std::optional<std::string> now = request.applier->record_generation();
        if (now && (!plan.record_generation || plan.record_generation == now))
            (void)note_listed_by_helper(request.product_dir, digest, *now);
    }
    return InstallOutcome{.manifest = std::move(change.manifest),
                          .notes = std::move(notes),
                          .bytes_needed = plan.bytes_needed,
                          .files_written = files_written,
                          .files_removed = files_removed};
}

}  // namespace lt::engine
