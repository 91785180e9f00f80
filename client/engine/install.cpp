#include "client/engine/install.h"

#include <sys/stat.h>

#include <algorithm>

#include "client/engine/installed_files.h"
#include "client/engine/manifest.h"
#include "client/engine/pending.h"
#include "client/engine/stage.h"
#include "client/engine/winlayout.h"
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

std::optional<model::Applied> make_applied(const InstallRequest& request, const Manifest& working) {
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

}  // namespace

Result<InstallOutcome> install_build(const InstallRequest& request) {
    const model::Install& answer = request.answer;
    const InstallLocations& locations = request.locations;
    ProgressReporter& reporter = *request.reporter;
    const model::WindowsInstall* new_layout = locations.layout ? &*locations.layout : nullptr;

    LT_ASSIGN_OR_RETURN(const InstallPlan plan, plan_install(request));
    const Manifest& working = plan.working;
    const FileChanges& changes = plan.changes;

    // Second half: fetch, stage, apply, record.
    reporter.phase(model::JobPhase::downloading, plan.bytes_needed);
    reporter.progress(plan.bytes_needed - plan.bytes_to_download);
    auto shared_reporter = request.reporter;
    ChunkDownloads downloads{request.fetcher,
                             answer.chunk_base_url,
                             plan.key,
                             plan.cache,
                             request.stop,
                             [shared_reporter](std::uint64_t bytes) { shared_reporter->progress(bytes); },
                             request.retry_base,
                             request.retry_wait};
    if (!plan.to_download.empty())
        LT_TRY(download_chunks(downloads, plan.to_download));

    reporter.phase(model::JobPhase::installing, plan.bytes_to_write);
    Stager stager(request, downloads, changes.reuse);
    for (const auto& chunk : plan.to_download) stager.trust(chunk);
    for (const std::string& path : changes.writes) {
        LT_TRY(check_stop(request.stop));
        const FileEntry& entry = *find_file_entry(working, path);
        LT_TRY(stager.stage(entry, plan.staging));
        reporter.progress(entry.size);
        stop_point("staging");
    }
    LT_TRY(check_stop(request.stop));

    std::optional<model::Applied> fresh_applied = make_applied(request, working);
    bool files_changed = !changes.writes.empty() || !changes.removes.empty();
    std::vector<Op> shell_ops =
        plan_windows_layout(plan.stored_applied, fresh_applied, answer.slug, files_changed);

    std::vector<std::string> removal = changes.removes;
    bool registers = std::any_of(shell_ops.begin(), shell_ops.end(), [](const Op& op) {
        return std::holds_alternative<helper::op::UninstallEntry>(op);
    });
    if (fresh_applied && registers) {
        for (const std::string& path : legacy_uninstaller_paths(fresh_applied->layout)) {
            auto full = install_path(locations, path);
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
    }

    drop_others_files(request, removal);
    LT_ASSIGN_OR_RETURN(Plan ops, plan_file_ops(working, plan.staging, changes.writes, removal, 0));
    for (Op& op : ops.ops) {
        if (auto* place = std::get_if<helper::op::Place>(&op))
            place->seed = is_preserved(
                new_layout, std::string(helper::target_name(place->root)) + "/" + place->path);
    }
    for (Op& op : shell_ops) ops.ops.push_back(std::move(op));

    model::PendingChange change{
        model::PendingAction::install, working, fresh_applied,
        request.record ? std::optional(request.record(working)) : std::nullopt, removal};
    std::vector<std::string> notes;
    if (!ops.ops.empty()) {
        if (request.before_apply)
            LT_TRY(request.before_apply());
        // The intent first: whatever stops the plan, the records and the intent still name
        // every file it may leave.
        if (auto written = write_pending(request.product_dir, change); !written)
            return fail("io",
                        "can't record what is about to be installed: " + written.error().message);
        LT_ASSIGN_OR_RETURN(helper::Report report,
                            request.applier->apply(ops, "install " + answer.name));
        LT_ASSIGN_OR_RETURN(notes, report_to_result(std::move(report)));
    }
    stop_point("recording");
    LT_TRY(commit_install(request.product_dir, change, request.records));

    InstallOutcome outcome;
    outcome.manifest = std::move(change.manifest);
    outcome.notes = std::move(notes);
    outcome.bytes_downloaded = plan.bytes_to_download + stager.refetched_bytes();
    outcome.bytes_needed = plan.bytes_needed;
    outcome.files_written = changes.writes.size();
    outcome.files_removed = removal.size();
    return outcome;
}

}  // namespace lt::engine
