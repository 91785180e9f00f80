/*
 * Implements the library actions. Each public function runs a body that checks the slug, changes
 * the library's stores or queue and emits the library state, then passes the result through
 * logged, so a failure is logged once under the command's label. Install and verify work in two
 * parts. The job is queued in memory at once and its row is emitted from a task posted to the main
 * thread. The returned Later then waits for jobs.json and emits again. Preference changes go
 * through change_prefs_unless_busy, and they queue a follow-up job only for installed products.
 * Reveal ranks a product's recorded folders and shows the first one that exists.
 */
#include "client/actions/library_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client/actions/log_targets.h"
#include "client/api/error.h"
#include "client/engine/targets.h"
#include "client/library/errors.h"
#include "client/library/queue.h"
#include "client/library/snapshot.h"
#include "core/json/json.h"
#include "core/log.h"
#include "core/product_id.h"

namespace lt::actions {

namespace {

namespace fs = std::filesystem;

using library::Job;
using library::JobReason;
using library::Library;
using library::Services;
using library::errors::bad_product;
using library::errors::busy_uninstalling;
using library::errors::not_installed;

// Logs a failure once under the command's label and passes the result on.
template <class T>
Result<T> logged(std::string_view label, Result<T> result) {
    // The result is returned unchanged, so the caller gets exactly the error that was logged.
    if (!result)
        api::log_command_failure(label, result.error());
    return result;
}

std::string_view channel_name(std::optional<model::Channel> channel) {
    // An unset channel reads as stable, so a product's first change logs e.g. "channel stable →
    // beta".
    return json::spelling(channel.value_or(model::Channel::stable));
}

// Answers the change of the queue that jobs.json must hold before the ask is answered.
Result<std::uint64_t> queue_job_unsaved(Library& library, std::string_view slug, JobReason reason) {
    // Only the slug and reason are set; the job's other fields keep their defaults.
    Job job;
    job.slug = std::string(slug);
    job.kind.reason = reason;
    library::Queued queued = library::queue_job_unsaved(library, std::move(job));
    // Only a product being uninstalled refuses the job. Any other outcome answers the queue's
    // change number, including a product already queued, which the tests show succeeds without a
    // second entry.
    if (queued.outcome == library::Enqueued::uninstalling)
        return fail(busy_uninstalling());
    return queued.change;
}

Result<void> queue_job(Library& library, std::string_view slug, JobReason reason) {
    // Unlike install and verify, this waits for jobs.json on the calling thread. A preference
    // action that queues a job therefore returns only once the job is saved.
    LT_ASSIGN_OR_RETURN(std::uint64_t change, queue_job_unsaved(library, slug, reason));
    library::await_job_records(library, change);
    return {};
}

// The job's row goes out once the main thread's turn is over, without waiting for the disk:
// the asks of one turn (a burst from the page) share one state. The ask is answered once
// jobs.json holds the job, the row shown by then in any case.
Later shown_then_saved(const Services& c, std::uint64_t change) {
    // Both lambdas capture the Services by reference, so it must outlive the posted task and the
    // returned Later. The posted emit runs after the current turn, so several asks made in one
    // turn go out as one state.
    c.app.post_to_main([&c, change] { library::emit_library_through(c.app, c.library, change); });
    return [&c, change]() -> Result<void> {
        library::await_job_records(c.library, change);
        // Emits again in case the posted task has not run yet. The tests expect no further event
        // once it has.
        library::emit_library_through(c.app, c.library, change);
        return {};
    };
}

// Whether the selection keeps a format the product's build on its channel offers. Products
// outside the catalogue only need a non-empty selection.
std::optional<Error> check_selection(const Library& library, std::string_view slug,
                                     const std::set<model::InstallTarget>& selection) {
    std::optional<model::Product> product = library::find_catalog_product(library, slug);
    // A product outside the catalogue has no builds to compare against, so only an empty selection
    // is refused.
    if (!product) {
        if (selection.empty())
            return Error{"nothing_selected", "Keep at least one format."};
        return std::nullopt;
    }
    // The stored channel, or stable when unset, picks the build. A channel with no build leaves
    // offered empty, which accepts any format.
    const model::Channel channel =
        library::prefs_for(library, slug).channel.value_or(model::Channel::stable);
    auto head = std::find_if(product->channels.begin(), product->channels.end(),
                             [&](const model::ChannelBuild& b) { return b.channel == channel; });
    std::vector<model::InstallTarget> offered;
    if (head != product->channels.end())
        offered = head->targets;
    // An empty list from the server means the build does not restrict its formats.
    auto offers = [&](model::InstallTarget target) {
        return offered.empty() ||
               std::find(offered.begin(), offered.end(), target) != offered.end();
    };
    // Example: the beta build offers {vst3}, the selection is {clap} and nothing is required, so
    // nothing is kept and the answer is "Keep at least one format of Tandrel.". With required
    // {vst3}, the requirement alone keeps it.
    const bool kept =
        std::any_of(selection.begin(), selection.end(), offers) ||
        std::any_of(product->required_targets.begin(), product->required_targets.end(), offers);
    if (kept)
        return std::nullopt;
    return Error{"nothing_selected", fmt::format("Keep at least one format of {}.", product->name)};
}

Result<Later> install_body(const Services& c, std::string_view slug) {
    if (!is_product_id(slug))
        return fail(bad_product());
    // The slug is checked first, so a malformed id never reaches the queue or the disk.
    LT_ASSIGN_OR_RETURN(std::uint64_t change,
                        queue_job_unsaved(c.library, slug, JobReason::install));
    return shown_then_saved(c, change);
}

Result<Later> verify_body(const Services& c, std::string_view slug) {
    if (!is_product_id(slug))
        return fail(bad_product());
    // Verify needs an installed record; install does not, so it also covers first installs.
    if (!c.library.installed().get(slug))
        return fail(not_installed());
    LT_ASSIGN_OR_RETURN(std::uint64_t change,
                        queue_job_unsaved(c.library, slug, JobReason::verify));
    return shown_then_saved(c, change);
}

Result<void> set_channel_body(const Services& c, std::string_view slug, model::Channel channel) {
    if (!is_product_id(slug))
        return fail(bad_product());
    model::Prefs prefs = library::prefs_for(c.library, slug);
    // Read before the overwrite, for the log line.
    const std::string_view old_name = channel_name(prefs.channel);
    prefs.channel = channel;
    LT_TRY(c.library.prefs().put(std::string(slug), std::move(prefs)));
    LT_LOG_INFO(log_target_library, "{}: channel {} → {}", slug, old_name, channel_name(channel));
    // Only a product without an installed record gets a detection run, and only when the services
    // supply a callback.
    if (!c.library.installed().get(slug) && c.start_detection)
        c.start_detection();
    library::emit_library(c.app, c.library);
    return {};
}

Result<void> set_targets_body(const Services& c, std::string_view slug,
                              std::span<const model::InstallTarget> targets) {
    if (!is_product_id(slug))
        return fail(bad_product());
    // The set drops duplicates, and walking engine::all_targets stores them in its fixed order:
    // {vst3, vst3, applications} becomes [applications, vst3].
    const std::set<model::InstallTarget> selection(targets.begin(), targets.end());
    std::vector<model::InstallTarget> ordered;
    for (model::InstallTarget target : engine::all_targets)
        if (selection.count(target))
            ordered.push_back(target);
    // Read before the busy test; it is reported after it, in the order the user meets them.
    const std::optional<Error> refusal = check_selection(c.library, slug, selection);
    // The refusal is handed over rather than returned, so a busy product answers busy even when
    // its selection is also empty. The log callback runs inside the change, and the tests show its
    // line even when the write then fails.
    LT_TRY(library::change_prefs_unless_busy(
        c.library, slug, [&](model::Prefs& prefs) { prefs.targets = ordered; }, refusal,
        [&] {
            LT_LOG_INFO(log_target_library, "{}: formats set to [{}]", slug,
                        engine::join_target_names(selection));
        }));
    // An installed product gets a job that applies the new formats on disk; one that is not
    // installed only stores the choice.
    if (c.library.installed().get(slug))
        LT_TRY(queue_job(c.library, slug, JobReason::format_change));
    library::emit_library(c.app, c.library);
    return {};
}

Result<void> set_desktop_shortcut_body(const Services& c, std::string_view slug, bool enabled) {
    if (!is_product_id(slug))
        return fail(bad_product());
    LT_TRY(library::change_prefs_unless_busy(
        c.library, slug, [&](model::Prefs& prefs) { prefs.desktop_shortcut = enabled; }));
    LT_LOG_INFO(log_target_library, "{}: desktop shortcut {}", slug, enabled ? "on" : "off");
    if (c.library.installed().get(slug))
        LT_TRY(queue_job(c.library, slug, JobReason::shortcut_change));
    library::emit_library(c.app, c.library);
    return {};
}

Result<void> set_auto_update_body(const Services& c, bool enabled) {
    // A failed save returns before the log line and before the wake.
    LT_TRY(c.library.settings().save(model::Settings{enabled}));
    LT_LOG_INFO(log_target_library, "auto-update {}", enabled ? "on" : "off");
    // The wake happens on every switch to on, even when the setting was already on.
    if (enabled)
        c.library.update_wake.notify();
    library::emit_library(c.app, c.library);
    return {};
}

// Which of a product's folders it is shown by: its program's, else its plug-in formats in the
// order the page lists them, its data last. (The record keeps them in byte order.)
std::size_t reveal_rank(const engine::InstallLocations& where, const fs::path& location) {
    using engine::InstallTarget;
    // There are six entries. A location under none of their roots ranks 6, after all of them.
    static constexpr InstallTarget order[] = {
        InstallTarget::applications, InstallTarget::vst3, InstallTarget::components,
        InstallTarget::clap,         InstallTarget::obs,  InstallTarget::support,
    };
    for (std::size_t i = 0; i < std::size(order); ++i) {
        auto entry = engine::target_root_entry(where, order[i]);
        // Only a path alternative of the entry counts. A missing entry, any other alternative, or
        // an empty root is skipped.
        const fs::path* root = entry ? std::get_if<fs::path>(&entry->second) : nullptr;
        if (root == nullptr || root->empty())
            continue;
        // A location ranks here only if every component of the root matches its start and it has
        // at least one component more. So root/VST3 matches root/VST3/T.vst3, but not root/VST3
        // itself.
        auto [in_root, in_location] =
            std::mismatch(root->begin(), root->end(), location.begin(), location.end());
        if (in_root == root->end() && in_location != location.end())
            return i;
    }
    return std::size(order);
}

Result<void> reveal_body(const Services& c, std::string_view slug) {
    if (!is_product_id(slug))
        return fail(bad_product());
    std::optional<model::InstalledProduct> record = c.library.installed().get(slug);
    if (!record)
        return fail(not_installed());
    const engine::InstallLocations where = library::product_context(c.library, slug);
    // stable_sort keeps the record's order among locations of equal rank; the ranks are recomputed
    // for each comparison.
    std::stable_sort(record->locations.begin(), record->locations.end(),
                     [&](const fs::path& a, const fs::path& b) {
                         return reveal_rank(where, a) < reveal_rank(where, b);
                     });
    for (const fs::path& location : record->locations) {
        std::error_code ec;
        // Follows links: a link whose target is gone shows nothing useful.
        if (fs::exists(fs::status(location, ec)) && !ec) {
            // The first existing location decides the answer: an opener failure answers io without
            // trying the remaining locations.
            if (auto shown = c.app.reveal_path(location); !shown)
                return fail("io", std::move(shown.error().message));
            return {};
        }
    }
    return fail("missing_files", "the installed files are missing; try Verify");
}

Result<void> store_page_body(const Services& c, std::string_view slug) {
    if (!is_product_id(slug))
        return fail(bad_product());
    std::optional<model::Product> product = library::find_catalog_product(c.library, slug);
    // Only web pages: the URL comes from the server and is handed to the system's opener.
    if (!product ||
        !(product->store_url.starts_with("https://") || product->store_url.starts_with("http://")))
        return fail("not_found", "no store page for that product");
    if (auto opened = c.app.open_url(product->store_url); !opened)
        return fail("browser", std::move(opened.error().message));
    return {};
}

// The failure of a cancel that removed the row but not what its job left still changed what
// the page shows: the row comes back failed.
Result<void> cancel_body(const Services& c, std::string_view slug) {
    if (!is_product_id(slug))
        return fail(bad_product());
    library::Cancelled cancelled = library::cancel_job(c.library, slug);
    // The emit comes before the failure check, so a cancel that changed the queue still shows that
    // change when it fails.
    if (cancelled.changed)
        library::emit_library(c.app, c.library);
    if (cancelled.failure)
        return fail(std::move(*cancelled.failure));
    return {};
}

}  // namespace

// Each wrapper only attaches its label. Some labels carry the slug and some don't, giving lines
// such as "tandrel: verify failed: …" next to "install failed: …".
Result<Later> queue_install_product(const Services& context, std::string_view slug) {
    return logged("install", install_body(context, slug));
}

Result<Later> queue_verify_product(const Services& context, std::string_view slug) {
    return logged(fmt::format("{}: verify", slug), verify_body(context, slug));
}

Result<void> cancel_download(const Services& context, std::string_view slug) {
    return logged(fmt::format("{}: cancel", slug), cancel_body(context, slug));
}

Result<void> set_channel(const Services& context, std::string_view slug, model::Channel channel) {
    return logged("set channel", set_channel_body(context, slug, channel));
}

Result<void> set_targets(const Services& context, std::string_view slug,
                         std::span<const model::InstallTarget> targets) {
    return logged(fmt::format("{}: format change", slug), set_targets_body(context, slug, targets));
}

Result<void> set_desktop_shortcut(const Services& context, std::string_view slug, bool enabled) {
    return logged("desktop shortcut", set_desktop_shortcut_body(context, slug, enabled));
}

Result<void> set_auto_update(const Services& context, bool enabled) {
    return logged("set auto-update", set_auto_update_body(context, enabled));
}

Result<void> reveal_product(const Services& context, std::string_view slug) {
    return logged(fmt::format("{}: show in Finder", slug), reveal_body(context, slug));
}

Result<void> open_store_page(const Services& context, std::string_view slug) {
    return logged(fmt::format("{}: store page", slug), store_page_body(context, slug));
}

}  // namespace lt::actions
