#include "client/library/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client/api/release.h"
#include "client/api/session.h"
#include "client/engine/applier.h"
#include "client/engine/installed_verify.h"
#include "client/engine/manifest.h"
#include "client/engine/pending.h"
#include "client/engine/shared_files.h"
#include "client/engine/stored_records.h"
#include "client/engine/targets.h"
#include "client/library/catalogue.h"
#include "client/library/errors.h"
#include "client/library/library_internal.h"
#include "client/library/log_targets.h"
#include "client/library/queue.h"
#include "client/library/reconcile.h"
#include "client/library/snapshot.h"
#include "client/logging/format_size.h"
#include "core/log.h"
#include "core/product_id.h"

namespace lt::library {

namespace {

namespace fs = std::filesystem;
using model::InstallTarget;

// The refusal when installing now would replace something in use. `on_disk`: whether any
// file of the build is on disk (asked of a plug-in that is not installed).
std::optional<Error> busy_refusal(const RunnerServices& services, const model::Install& answer,
                                  const std::optional<model::InstalledProduct>& installed,
                                  bool on_disk) {
    return in_use(services.library,
                  {.slug = answer.slug,
                   .name = answer.name,
                   .kind = answer.kind,
                   .installed = installed ? &*installed : nullptr,
                   .on_disk = on_disk},
                  errors::Change::update);
}

struct VerifyFindings {
    std::set<std::string> damaged;
    // Of those, shared files whose record follows content another product put there that none
    // lists any more (no other account's doing: this account's records followed it).
    std::set<std::string> left_by_others;
    // The files hashed.
    std::size_t checked = 0;
    // A shortcut or the Apps & features entry of the installed layout is missing.
    bool shell_missing = false;
    // manifest.json is missing or unreadable: no file can be trusted.
    bool manifest_unreadable = false;
};

// `recorded`: installed.json lists the product, so its product folder holds its manifest. A
// file another product of this account moved is no exception: their records followed it
// before that install's own were written, so a file unlike this product's record is damaged.
// So is one whose record followed content that no other product lists any more: it is no
// build's of this product.
Result<VerifyFindings> verify_product(const Library& library, std::string_view slug,
                                      const fs::path& product_dir, bool recorded,
                                      engine::ProgressReporter& reporter, std::stop_token stop) {
    try {
        engine::InstallLocations locations = product_context(library, slug);
        VerifyFindings found;
        std::error_code ec;
        // A recorded product whose folder is gone (a power cut can take a folder that was never
        // flushed) has nothing that says its files are intact.
        if ((recorded || fs::exists(product_dir / engine::manifest_file_name, ec)) &&
            !engine::read_stored_manifest(product_dir)) {
            // A newer version's record is kept as it wrote it: only that version can tell what
            // it lists.
            if (auto loaded = engine::load_stored_manifest(product_dir);
                !loaded && loaded.error().code == "records_newer")
                return fail("records_newer",
                            fmt::format("{} was installed by a newer version of Loomtide ({} is of "
                                        "{}); update Loomtide to verify it.",
                                        product_name(library, slug),
                                        (product_dir / engine::manifest_file_name).string(),
                                        loaded.error().message));
            found.manifest_unreadable = true;
            return found;
        }
        LT_ASSIGN_OR_RETURN(found.damaged,
                            engine::verify_installed_files(locations, product_dir, reporter,
                                                           std::move(stop), &found.checked));
        found.left_by_others = engine::followed_content_unlisted(
            product_dir, locations, [&] { return claimed_by_others(library, slug); });
        found.damaged.insert(found.left_by_others.begin(), found.left_by_others.end());
        found.shell_missing = !engine::installed_shell_in_effect(product_dir, locations);
        return found;
    } catch (const std::exception& e) {
        return fail("io", e.what());
    }
}

// Machine-wide files that another account's update of the product moved to the build of its
// channel (`build`) are no damage: the records follow them. Answers the files still damaged.
Result<std::set<std::string>> accept_other_accounts_update(const Library& library,
                                                           std::string_view slug,
                                                           std::set<std::string> damaged,
                                                           const model::Install& build,
                                                           std::stop_token stop) {
    const fs::path product_dir = library.products_dir / slug;
    const engine::InstallLocations locations = product_context(library, slug);
    const std::size_t before = damaged.size();
    LT_ASSIGN_OR_RETURN(damaged, engine::accept_moved_content(
                                     product_dir, std::move(damaged), locations, build.manifest,
                                     [&](std::string_view path) {
                                         return engine::machine_wide_file(locations, path);
                                     },
                                     std::move(stop)));
    if (damaged.size() < before)
        LT_LOG_INFO(log_target,
                    "{}: machine-wide files hold the content of {} that another account's "
                    "update put there ({} of them); the records follow them",
                    slug, build.version, before - damaged.size());
    return damaged;
}

// Machine-wide files that hold another channel's build of the product (from `other_build`,
// for each other channel the catalogue offers) were put there by another account's install of
// that channel; the helper refuses to put this account's build over them. What is on disk and
// what to do is said instead of a repair that can't succeed.
Result<void> refuse_repair_over_other_channel(
    const Library& library, std::string_view slug, const model::InstalledProduct& installed,
    const std::set<std::string>& damaged,
    const std::function<Result<model::Install>(model::Channel)>& other_build,
    std::stop_token stop) {
    const std::optional<model::Product> product = find_catalog_product(library, slug);
    if (!product)
        return {};
    const engine::InstallLocations locations = product_context(library, slug);
    auto machine_wide = [&](std::string_view path) {
        return engine::machine_wide_file(locations, path);
    };
    if (std::none_of(damaged.begin(), damaged.end(), machine_wide))
        return {};
    for (const model::ChannelBuild& offered : product->channels) {
        if (offered.channel == installed.channel)
            continue;
        Result<model::Install> build = other_build(offered.channel);
        if (!build) {
            if (build.error().code == "cancelled")
                return fail(build.error());
            LT_LOG_INFO(log_target, "{}: can't look at its {} build: {}", slug,
                        json::spelling(offered.channel), build.error().message);
            continue;
        }
        LT_ASSIGN_OR_RETURN(
            std::vector<std::string> held,
            engine::held_as_in_build(damaged, locations, build->manifest, machine_wide, stop));
        if (held.empty())
            continue;
        const std::string_view other = json::spelling(offered.channel);
        LT_LOG_INFO(log_target,
                    "{}: {} machine-wide files hold its {} build {} (first: {}); not repairing",
                    slug, held.size(), other, build->version, held.front());
        return fail(
            "other_channel",
            fmt::format("{0}'s files for all users hold its {1} build {2}, which another "
                        "account on this computer installed. Choose the {1} channel to "
                        "use it, or verify {0} again once that account has uninstalled "
                        "it, to put back the {3} build.",
                        installed.name, other, build->version, json::spelling(installed.channel)));
    }
    return {};
}

// What the last verify of a repair that stopped after it (a pause, a failure, a restart) found,
// as the files of `build` to repair; none when it names nothing the build has, and a fresh
// verify finds what there is. Files the build doesn't have (a record left from another build,
// or edited by hand) are nothing to repair.
std::optional<std::set<std::string>> repair_carried_on(Job& job, model::Damaged found_before,
                                                       const model::Install& build) {
    const std::set<std::string> named(std::make_move_iterator(found_before.files.begin()),
                                      std::make_move_iterator(found_before.files.end()));
    std::set<std::string> in_build;
    for (const model::FileEntry& entry : build.manifest.files)
        if (named.contains(entry.path))
            in_build.insert(entry.path);
    if (in_build.empty() && !found_before.shell) {
        LT_LOG_INFO(log_target,
                    "{}: what the last verify found names no file of the build; verifying again",
                    job.slug);
        return std::nullopt;
    }
    LT_LOG_INFO(log_target,
                "{}: carrying on the repair of what the verify found: {} damaged or missing "
                "files{}",
                job.slug, in_build.size(),
                found_before.shell ? ", shortcuts or Apps & features entry" : "");
    job.found = VerifyFound{std::nullopt, in_build.size(), found_before.shell};
    return in_build;
}

// Of the files the verify found damaged, those another account's doing explains are looked at
// apart from those this account's records followed: an update of the product's own channel is
// accepted, another channel's build refuses the repair.
Result<void> judge_others_doing(
    const Library& library, std::string_view slug, VerifyFindings& found,
    const std::optional<model::InstalledProduct>& installed, model::Channel channel,
    const std::function<Result<const model::Install*>()>& channel_build,
    const std::function<Result<model::Install>(model::Channel)>& other_build,
    const std::stop_token& stop) {
    std::set<std::string> others_doing;
    std::set_difference(found.damaged.begin(), found.damaged.end(), found.left_by_others.begin(),
                        found.left_by_others.end(),
                        std::inserter(others_doing, others_doing.end()));
    if (!others_doing.empty() && installed && installed->channel == channel) {
        LT_ASSIGN_OR_RETURN(const model::Install* build, channel_build());
        LT_ASSIGN_OR_RETURN(
            others_doing,
            accept_other_accounts_update(library, slug, std::move(others_doing), *build, stop));
    }
    if (!others_doing.empty() && installed)
        LT_TRY(refuse_repair_over_other_channel(library, slug, *installed, others_doing,
                                                other_build, stop));
    found.damaged = std::move(others_doing);
    found.damaged.insert(found.left_by_others.begin(), found.left_by_others.end());
    return {};
}

// What the verify found, kept until an install puts it right: a paused, failed or restarted
// repair, and any later install, never take these files as intact by their length. The job
// shows it too.
Result<void> record_findings(Library& library, Job& job, const fs::path& product_dir,
                             const VerifyFindings& found) {
    if (!found.manifest_unreadable) {
        model::Damaged damaged{{found.damaged.begin(), found.damaged.end()}, found.shell_missing};
        if (auto written = engine::write_damaged(product_dir, damaged); !written) {
            // Known all the same: a cancel of the failed row must not leave the product shown
            // as installed and intact.
            if (!damaged.empty())
                state_of(library).jobs.with(
                    [&](JobQueue& q) { q.damage_unrecorded.insert(job.slug); });
            return fail("io", "can't record what the verify found: " + written.error().message);
        }
        job.kind.verified = !damaged.empty();
    }
    job.found = VerifyFound{found.manifest_unreadable ? std::nullopt : std::optional(found.checked),
                            found.damaged.size(), found.shell_missing};
    return {};
}

// Whether the verify leaves anything for the install to do, said in the log.
bool repair_needed(std::string_view slug, const VerifyFindings& found, bool stopped_plan) {
    if (found.manifest_unreadable) {
        // With no record of what was installed, every file is checked against the build.
        LT_LOG_INFO(log_target, "{}: verify couldn't read the stored manifest; checking every file",
                    slug);
    } else if (found.damaged.empty() && stopped_plan) {
        // The records may not say all that is on disk (a plan stopped between its files and its
        // shortcuts, say): the install finishes what the plan began.
        LT_LOG_INFO(log_target,
                    "{}: verify found the files intact and a change that stopped part-way; "
                    "finishing it",
                    slug);
    } else if (found.damaged.empty() && found.shell_missing) {
        LT_LOG_INFO(log_target,
                    "{}: verify found a shortcut or the Apps & features entry missing; repairing",
                    slug);
    } else if (found.damaged.empty()) {
        LT_LOG_INFO(log_target, "{}: verify found every installed file intact", slug);
        return false;
    } else {
        LT_LOG_INFO(log_target, "{}: verify found {} damaged or missing files; repairing", slug,
                    found.damaged.size());
    }
    return true;
}

// A verify job's own step, before its install: the files checked (or what the last verify
// found, when a repair carries on after it), what was found recorded, and the files the install
// repairs answered; none when nothing is left to do. `channel_build`: the build of the
// product's channel, asked of the server once.
Result<std::optional<std::set<std::string>>> verify_step(
    Library& library, Job& job, const std::optional<model::InstalledProduct>& installed,
    model::Channel channel, bool stopped_plan,
    const std::function<Result<const model::Install*>()>& channel_build,
    const std::function<Result<model::Install>(model::Channel)>& other_build,
    engine::ProgressReporter& reporter, std::stop_token stop) {
    const std::string& slug = job.slug;
    const fs::path product_dir = library.products_dir / slug;
    // The install goes by the damaged record whatever the job; only a repair carries on with it.
    if (std::optional<model::Damaged> found_before =
            job.kind.verified ? engine::read_damaged(product_dir) : std::nullopt) {
        LT_ASSIGN_OR_RETURN(const model::Install* build, channel_build());
        if (auto carried_on = repair_carried_on(job, std::move(*found_before), *build))
            return carried_on;
    }
    LT_ASSIGN_OR_RETURN(
        VerifyFindings found,
        verify_product(library, slug, product_dir, installed.has_value(), reporter, stop));
    LT_TRY(judge_others_doing(library, slug, found, installed, channel, channel_build, other_build,
                              stop));
    LT_TRY(record_findings(library, job, product_dir, found));
    if (!repair_needed(slug, found, stopped_plan))
        return std::optional<std::set<std::string>>();
    return std::optional(std::move(found.damaged));
}

std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

model::InstalledProduct installed_record(const model::Install& answer,
                                         const engine::InstallLocations& locations,
                                         const model::Manifest& manifest,
                                         const std::optional<model::InstalledProduct>& before) {
    model::InstalledProduct record;
    record.slug = answer.slug;
    record.name = answer.name;
    record.kind = answer.kind;
    record.channel = answer.channel;
    record.build_id = answer.build_id;
    record.version = answer.version;
    record.size = engine::total_file_size(manifest.files);
    record.launch_path = answer.launch_path;
    record.launch_args = answer.launch_args;
    record.locations = engine::resolve_install_paths(locations, manifest.files);
    record.targets = engine::targets_in_paths(manifest.files);
    record.installed_at = before ? before->installed_at : unix_seconds_now();
    return record;
}

}  // namespace

std::string job_label(const std::optional<model::InstalledProduct>& installed,
                      std::string_view version, model::Channel channel, const Uuid& build_id) {
    std::string_view channel_name = json::spelling(channel);
    if (!installed)
        return fmt::format("install {} ({})", version, channel_name);
    if (installed->channel != channel)
        return fmt::format("switch channel {} → {}: {} → {}", json::spelling(installed->channel),
                           channel_name, installed->version, version);
    if (installed->build_id == build_id)
        return fmt::format("change formats/repair {} ({})", version, channel_name);
    return fmt::format("update {} → {} ({})", installed->version, version, channel_name);
}

std::vector<InstallTarget> job_targets(const model::Install& answer,
                                       const engine::InstallLocations& locations,
                                       const model::Prefs& prefs,
                                       const std::optional<model::InstalledProduct>& installed) {
    const std::vector<InstallTarget> build = engine::targets_in_paths(answer.manifest.files);
    std::set<InstallTarget> chosen;
    if (prefs.targets) {
        chosen.insert(prefs.targets->begin(), prefs.targets->end());
    } else if (installed && !installed->targets.empty()) {
        chosen.insert(installed->targets.begin(), installed->targets.end());
    } else {
        for (InstallTarget target : engine::targets_on_disk(locations, answer.manifest.files))
            chosen.insert(target);
        const auto& defaults = answer.default_targets.empty() ? build : answer.default_targets;
        chosen.insert(defaults.begin(), defaults.end());
    }
    chosen.insert(answer.required_targets.begin(), answer.required_targets.end());

    std::vector<InstallTarget> out;
    for (InstallTarget target : engine::all_targets)
        if (chosen.contains(target) && std::find(build.begin(), build.end(), target) != build.end())
            out.push_back(target);
    return out;
}

namespace {

// The build of the product's channel: the job's own when it is of that channel, else asked of
// the release server once.
class ChannelInstall {
public:
    ChannelInstall(RunnerServices& services, Job& job, model::Channel channel, std::stop_token stop)
        : services_(services), job_(job), channel_(channel), stop_(std::move(stop)) {}

    Result<const model::Install*> get() {
        if (fetched_)
            return &*fetched_;
        if (job_.install && job_.install->channel == channel_) {
            fetched_ = std::move(*job_.install);
            job_.install.reset();
            return &*fetched_;
        }
        if (job_.install)
            LT_LOG_INFO(log_target, "{}: the channel is {} now; asking for its build", job_.slug,
                        json::spelling(channel_));
        // The stop flag cancels the request, so a server that never answers can't hold the
        // queue.
        LT_ASSIGN_OR_RETURN(fetched_,
                            api::fetch_install_info(services_.api, services_.credentials, job_.slug,
                                                    channel_, std::nullopt, stop_));
        return &*fetched_;
    }
    /// The build, once get() answered it.
    model::Install take() { return std::move(*fetched_); }

private:
    RunnerServices& services_;
    Job& job_;
    const model::Channel channel_;
    const std::stop_token stop_;
    std::optional<model::Install> fetched_;
};

// Installs `answer` through the engine: planned, fetched, applied and recorded, unless the
// product is in use (asked again just before anything installed changes).
Result<engine::InstallOutcome> install_answer(
    RunnerServices& services, const std::string& slug, model::Install& answer,
    const std::optional<model::InstalledProduct>& installed, const model::Prefs& prefs,
    std::set<std::string> repair, std::shared_ptr<engine::ProgressReporter> reporter,
    std::stop_token stop) {
    Library& library = services.library;
    const engine::InstallLocations locations =
        engine::install_locations_for(library.locations, answer.windows, prefs.desktop_shortcut);
    // Asked once: planning takes the answer's manifest, and the staging in between puts
    // nothing where the build's files go.
    const bool on_disk = answer.kind == model::Kind::plugin && !installed &&
                         engine::any_file_on_disk(locations, answer.manifest.files);
    if (auto refused = busy_refusal(services, answer, installed, on_disk))
        return fail(std::move(*refused));

    const std::vector<InstallTarget> targets = job_targets(answer, locations, prefs, installed);
    LT_LOG_INFO(log_target, "{}: {} [{}]", slug,
                job_label(installed, answer.version, answer.channel, answer.build_id),
                engine::target_names(targets));

    engine::InstallRequest request{
        .product_dir = library.products_dir / slug,
        .reporter = std::move(reporter),
        .fetcher = services.chunks,
        .answer = answer,
        .targets = {targets.begin(), targets.end()},
        .locations = locations,
        .applier = engine::make_applier(locations, library.helper_dir),
        .repair = std::move(repair),
        .stop = std::move(stop),
        .free_space = services.free_space,
        .retry_base = services.retry_base,
        .retry_wait = services.retry_wait,
        // A DAW or the application may have started during a long
        // download; the chunks stay cached for the next attempt.
        .before_apply = [&]() -> Result<void> {
            if (auto refused = busy_refusal(services, answer, installed, on_disk))
                return fail(std::move(*refused));
            return {};
        },
        .record =
            [&](const model::Manifest& working) {
                return installed_record(answer, locations, working, installed);
            },
        .records = product_record(library, slug),
        .claimed = claimed_by_others(library, slug),
        .installed_channel = installed
                                 ? std::optional(std::string(json::spelling(installed->channel)))
                                 : std::nullopt,
        .give_manifest = &answer.manifest};
    return engine::install_build(request);
}

// What the install did, in the log and the engine's notices; the product is the launcher's
// now, no longer something merely found on disk.
void report_installed(RunnerServices& services, const std::string& slug,
                      const model::Install& answer, const engine::InstallOutcome& outcome) {
    LT_LOG_INFO(
        log_target, "{}: now {} ({}): downloaded {} of {} needed, {} files written, {} removed",
        slug, answer.version, json::spelling(answer.channel),
        logging::format_size(outcome.bytes_downloaded), logging::format_size(outcome.bytes_needed),
        outcome.files_written, outcome.files_removed);
    for (const std::string& note : outcome.notes) emit_notice(services.app, note);
    state_of(services.library).detected.with([&](auto& detected) { detected.erase(slug); });
}

}  // namespace

Result<void> run_job(RunnerServices& services, Job& job, std::stop_token stop) {
    const std::string& slug = job.slug;
    if (!is_product_id(slug))
        return fail(errors::bad_product());

    Library& library = services.library;
    // A job ends by recording what it did: nothing is changed that couldn't be recorded.
    LT_TRY(library.installed().writable());
    // A plan of this product that an earlier run left half way is recorded first, if it can be.
    const bool stopped_plan = reconcile(library, slug) == engine::Reconciled::still_pending;
    const std::optional<model::InstalledProduct> installed = library.installed().get(slug);
    std::shared_ptr<engine::ProgressReporter> reporter =
        make_job_progress(library, services.app, slug, services.clock);

    const model::Prefs prefs = prefs_for(library, slug);
    const model::Channel channel = prefs.channel.value_or(model::Channel::stable);
    ChannelInstall build(services, job, channel, stop);
    auto channel_build = [&] { return build.get(); };
    auto other_build = [&](model::Channel other) {
        return api::fetch_install_info(services.api, services.credentials, slug, other,
                                       std::nullopt, stop);
    };

    std::set<std::string> repair;
    if (job.kind.reason == JobReason::verify) {
        LT_ASSIGN_OR_RETURN(std::optional<std::set<std::string>> damaged,
                            verify_step(library, job, installed, channel, stopped_plan,
                                        channel_build, other_build, *reporter, stop));
        if (!damaged) {
            // Nothing to repair and no change left part-way: what a stopped job whose place
            // this one took (a paused update, say) downloaded or staged has no job to carry it
            // on, and is shown nowhere.
            const engine::ProductRecord record = product_record(library, slug);
            (void)engine::discard_folder(record, library.products_dir / slug / "cache");
            (void)engine::discard_folder(record, library.products_dir / slug / "staging");
            return {};
        }
        repair = std::move(*damaged);
        // What the verify found is recorded: the row's record says so too.
        note_job_kind(library, slug, job.kind);
    }

    LT_TRY(build.get());
    model::Install answer = build.take();
    LT_ASSIGN_OR_RETURN(engine::InstallOutcome outcome,
                        install_answer(services, slug, answer, installed, prefs, std::move(repair),
                                       std::move(reporter), stop));
    report_installed(services, slug, answer, outcome);
    return {};
}

QueueServices queue_services(RunnerServices& services,
                             std::function<Result<void>(std::string_view slug)> launch_installed) {
    return QueueServices{services.app,
                         [&services](Job& job, std::stop_token stop) {
                             return run_job(services, job, std::move(stop));
                         },
                         std::move(launch_installed), services.clock,
                         [&services] {
                             // A store that can't be read may still hold a session.
                             auto stored = api::load_credentials(services.credentials);
                             return !stored || stored->has_value();
                         }};
}

}  // namespace lt::library
