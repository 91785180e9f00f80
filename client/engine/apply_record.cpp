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
#include "client/engine/log_targets.h"
#include "client/engine/manifest.h"
#include "client/engine/pending.h"
#include "client/engine/shared_files.h"
#include "client/engine/stored_records.h"
#include "client/engine/targets.h"
#include "client/engine/winlayout.h"
#include "client/logging/logger.h"
#include "core/check.h"
#include "core/stop_point.h"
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
    helper::PlanInstall install{
        request.answer.slug, std::string(json::spelling(request.answer.channel)), {}};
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

}  // namespace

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
    const model::WindowsInstall* new_layout =
        request.locations.layout ? &*request.locations.layout : nullptr;
    // What only fetching and staging needed goes before the operations are made: the chunks
    // and, unless the shared records ask which files are present, the installed files' entries.
    plan.to_download = {};
    plan.changes.needed = {};
    plan.changes.reuse = {};
    if (request.claimed.empty()) {
        plan.changes.present = {};
        plan.intact = {};
    }

    std::optional<model::Applied> fresh_applied = applied_layout(request, plan.working);
    std::optional<helper::PlanInstall> install = plan_install_of(request, plan);
    bool files_changed = !plan.changes.writes.empty() || !plan.changes.removes.empty() ||
                         plan.resumes_stopped_plan || plan.rewrites_shell;
    std::vector<Op> shell_ops =
        plan_windows_layout(plan.stored_applied, fresh_applied, request.answer.slug, files_changed);

    std::vector<std::string> removal = files_to_remove(request, plan, fresh_applied, shell_ops);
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
    const Manifest& built = change.manifest;
    const std::vector<std::string>& writes = *change.writes;

    std::vector<std::string> notes;
    const bool keeps = install && !install->kept.empty();
    if (!writes.empty() || !change.removes.empty() || !change.shell.ops.empty() || keeps) {
        // The last moment a pause is taken: once the intent is written the plan runs to its
        // end and is recorded.
        LT_TRY(check_stop(request.stop));
        if (request.before_apply)
            LT_TRY(request.before_apply());
        // The intent first: whatever stops the plan, the records and the intent still name
        // every file, shortcut and entry it may leave. It is written before the operations are
        // even made, so that a large build's intent text and its operations are never held at
        // once.
        std::optional<std::string> earlier = read_pending_text(request.product_dir);
        if (auto written = write_pending(request.product_dir, change); !written)
            return fail("io",
                        "can't record what is about to be installed: " + written.error().message);
        stop_point("intent");
        // Nothing changed when the helper never started: the records (and an intent this one
        // replaced) still say what is there.
        auto take_back = [&] {
            if (auto restored = restore_pending(request.product_dir, earlier); !restored)
                LT_LOG_WARN(log_target, "{}: couldn't take back what was about to be installed: {}",
                            request.answer.slug, restored.error().message);
        };
        // The writes' paths go on into the placements, unless the shared records need them
        // once the plan is done: a large build's paths are not held twice.
        std::vector<std::string> placed;
        if (request.claimed.empty())
            placed = std::move(*change.writes);
        else
            placed = writes;
        Result<Plan> to_apply = plan_file_ops(built, plan.staging, std::move(placed),
                                              change.removes, 0, change.shell.ops.size());
        if (!to_apply) {
            take_back();
            return fail(std::move(to_apply.error()));
        }
        for (Op& op : to_apply->ops) {
            if (auto* place = std::get_if<helper::op::Place>(&op))
                place->seed = is_preserved(
                    new_layout, std::string(helper::target_name(place->root)) + "/" + place->path);
        }
        to_apply->ops.insert(to_apply->ops.end(), change.shell.ops.begin(), change.shell.ops.end());
        to_apply->install = std::move(install);
        Result<helper::Report> report =
            request.applier->apply(*to_apply, "install " + request.answer.name, request.stop);
        to_apply = Plan{};  // its operations are done with: not held while the records are written
        if (!report && apply_never_started(report.error())) {
            take_back();
            // The user wasn't allowed or didn't want the change: nothing of it stays, neither
            // staged copies nor downloads (a pause keeps them for the resume).
            if (report.error().code == "auth_cancelled") {
                (void)discard_folder(request.records, plan.staging);
                (void)discard_folder(request.records, plan.cache);
                // A product folder made for this attempt alone goes too.
                ::rmdir(request.product_dir.c_str());
            }
        }
        LT_ASSIGN_OR_RETURN(helper::Report done, std::move(report));
        LT_ASSIGN_OR_RETURN(notes, report_to_result(std::move(done)));
    }
    stop_point("recording");
    std::string digest;
    LT_TRY(commit_install(request.product_dir, change, request.records, &digest));
    // The helper lists the product's machine-wide files as manifest.json now has them: the next
    // plan names it only the new ones. A note that can't be written costs a longer plan then.
    const bool machine_wide =
        !request.locations.install_root && request.applier &&
        std::any_of(change.manifest.files.begin(), change.manifest.files.end(),
                    [&](const FileEntry& entry) {
                        auto split = split_target_path(entry.path);
                        return split && request.applier->machine_wide(split->first);
                    });
    if (machine_wide)
        (void)note_listed_by_helper(request.product_dir, digest);
    if (!request.claimed.empty())
        for (const std::string& failed : follow_shared_records(
                 change.manifest, on_disk_as_built(writes, plan.changes, change.manifest),
                 request.locations, request.claimed))
            LT_LOG_WARN(log_target, "{}: a product sharing its files kept its old record: {}",
                        request.answer.slug, failed);
    return InstallOutcome{.manifest = std::move(change.manifest),
                          .notes = std::move(notes),
                          .bytes_needed = plan.bytes_needed,
                          .files_written = files_written,
                          .files_removed = files_removed};
}

}  // namespace lt::engine
