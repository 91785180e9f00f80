/*
 * Builds the library snapshot the front-end shows and emits it, along with job outcomes and
 * notices, through AppHost::emit. library_state takes the queue's lock, then the detected lock,
 * releasing each before the next, and reads the installed, prefs and settings stores. emit_library
 * serialises that snapshot; emit_library_through skips the work when an earlier emit already
 * covered the asked change. emit_job and emit_notice write their own compact JSON. A failed
 * serialisation is logged and nothing is emitted.
 */
#include "client/library/snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "client/engine/install_locations.h"
#include "client/engine/pending.h"
#include "client/engine/stored_records.h"
#include "client/library/catalogue.h"
#include "client/library/library_internal.h"
#include "client/library/log_targets.h"
#include "core/json/writer.h"
#include "core/log.h"
#include "core/product_id.h"

namespace lt::library {

namespace {

// Gives text as one compact JSON string literal with its quotes and escapes, so a notice
// containing "X" is sent with the inner quotes escaped.
std::string json_string(std::string_view text) {
    std::string out;
    json::Writer w(out, json::Style::compact);
    w.string(text);
    return out;
}

// lstat, so a link named like the marker counts as present without being followed, even when it
// points nowhere.
bool exists_no_follow(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// An installed product whose files a verify found damaged, or whose last change stopped
// part-way, is not simply "installed": once no job of it is left, a repair is what it needs.
// Two lookups of names in its folder; neither record is read.
bool needs_repair(const Library& library, const std::string& slug) {
    // A slug that fails is_product_id is never joined onto products_dir, so no lookup is made for
    // it.
    if (!is_product_id(slug))
        return false;
    const std::filesystem::path dir = library.products_dir / slug;
    return exists_no_follow(dir / engine::damaged_file_name) || engine::intent_stands(dir);
}

}  // namespace

model::LibrarySnapshot library_state(const Library& library) {
    model::LibrarySnapshot snapshot;
    std::set<std::string> busy;
    std::set<std::string> damage_unrecorded;
    // Every slug with a download row or an uninstall counts as busy, so it is never listed as
    // needing repair while a job of it runs.
    state_of(library).jobs.with([&](const JobQueue& q) {
        damage_unrecorded.insert(q.damage_unrecorded.begin(), q.damage_unrecorded.end());
        snapshot.downloads.reserve(q.downloads.size());
        for (const auto& [slug, row] : q.downloads) {
            snapshot.downloads.push_back(row);
            busy.insert(slug);
        }
        busy.insert(q.uninstalling.begin(), q.uninstalling.end());
    });
    // A row goes first only when it is not queued and the other is; stable_sort keeps the queue's
    // order within each group, so downloading, queued, verifying, queued becomes downloading,
    // verifying, queued, queued.
    std::stable_sort(snapshot.downloads.begin(), snapshot.downloads.end(),
                     [](const model::DownloadEntry& a, const model::DownloadEntry& b) {
                         return a.phase != model::JobPhase::queued &&
                                b.phase == model::JobPhase::queued;
                     });
    snapshot.installed = library.installed().all();
    // Damage the queue knows but hasn't recorded on disk counts as much as the marker or a
    // standing intent in the folder.
    for (const auto& [slug, record] : snapshot.installed)
        if (!busy.contains(slug) &&
            (damage_unrecorded.contains(slug) || needs_repair(library, slug)))
            snapshot.needs_repair.push_back(slug);
    snapshot.detected =
        state_of(library).detected.with([](const auto& detected) { return detected; });
    // A product installed and detected both is shown only as installed.
    for (const auto& [slug, record] : snapshot.installed) snapshot.detected.erase(slug);
    snapshot.prefs = library.prefs().all();
    snapshot.auto_update = auto_update_on(library.settings().get());
    snapshot.platform = model::Platform::windows;
    snapshot.install_folders = engine::shown_install_folders(library.locations);
    return snapshot;
}

void emit_library(AppHost& app, const Library& library) {
    auto text = model::serialize_library_state(library_state(library));
    if (!text) {
        LT_LOG_WARN(log_target, "couldn't send the library: {}", text.error().message);
        return;
    }
    app.emit("library", std::move(*text));
}

void emit_library_through(AppHost& app, Library& library, std::uint64_t change) {
    LibraryState& state = state_of(library);
    state.queue_shown.with([&](std::uint64_t& through) {
        // through is the newest change already shown: with through 5, asking for 4 or 5 returns at
        // once; asking for 7 emits, and through becomes the queue's count at that moment, say 9,
        // covering every ask up to 9.
        if (through >= change)
            return;
        // Read before the snapshot is built: every change up to it is in the queue by then.
        through = state.jobs.with([](const JobQueue& q) { return q.changes; });
        emit_library(app, library);
    });
}

void emit_job(AppHost& app, const Library& library, std::string_view slug, JobOutcome outcome,
              std::string_view error, const std::optional<VerifyFound>& found) {
    // Indexed by the enum's value, so this array must keep JobOutcome's order.
    static constexpr std::string_view outcomes[] = {"started", "finished", "failed", "paused"};
    std::string out;
    json::Writer w(out, json::Style::compact);
    w.begin_object();
    w.key("slug");
    w.string(slug);
    w.key("name");
    w.string(product_name(library, slug));
    w.key("outcome");
    w.string(outcomes[static_cast<int>(outcome)]);
    w.key("error");
    if (outcome == JobOutcome::failed)
        w.string(error);
    else
        w.null();
    // Only a verify's end has more to tell; every other word keeps its four keys.
    if (found && outcome == JobOutcome::finished) {
        w.key("verify");
        w.begin_object();
        w.key("checked");
        // A verify that didn't count its files sends null here.
        if (found->checked)
            w.u64(*found->checked);
        else
            w.null();
        w.key("damaged");
        w.u64(found->damaged);
        w.key("shell");
        w.boolean(found->shell);
        w.end_object();
    }
    w.end_object();
    // A writer failure sends nothing, so the page never receives half an object.
    if (w.failed()) {
        LT_LOG_WARN(log_target, "couldn't send what became of {}: {}", slug, w.error_message());
        return;
    }
    app.emit("job", std::move(out));
}

void emit_notice(AppHost& app, std::string_view text) {
    LT_LOG_INFO(ui_target, "notice: {}", text);
    app.emit("notice", json_string(text));
}

}  // namespace lt::library
