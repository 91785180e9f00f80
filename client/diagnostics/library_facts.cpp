/*
 * Fills the library's part of the diagnostics. Each product row merges the catalogue, the
 * installed records, the preferences, detection on disk and the download jobs. Auto-update and the
 * install folders are added after the rows. The catalogue, installed records and download rows are
 * read once at the start, and every row is built from those copies.
 */
#include "client/diagnostics/library_facts.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>

#include "client/engine/targets.h"
#include "client/library/job_queue.h"
#include "client/library/queue.h"
#include "core/json/json.h"

namespace lt::diagnostics {
namespace {

// The switch names every phase. The trailing return covers a value outside the listed enumerators.
std::string_view phase_display_name(model::JobPhase phase) {
    switch (phase) {
        case model::JobPhase::queued:
            return "Queued";
        case model::JobPhase::preparing:
            return "Preparing";
        case model::JobPhase::downloading:
            return "Downloading";
        case model::JobPhase::installing:
            return "Installing";
        case model::JobPhase::verifying:
            return "Verifying";
        case model::JobPhase::waiting:
            return "Waiting";
    }
    return "Queued";
}

// An error outranks paused, and paused outranks the phase, so a paused job that failed still reads
// "failed: …".
std::string job_text(const model::DownloadEntry& row) {
    if (row.error)
        return "failed: " + *row.error;
    if (row.paused)
        return "paused";
    return std::string(phase_display_name(row.phase));
}

// What the detection found of a product the launcher did not install, or none.
std::optional<std::string> found_on_disk(const library::Library& library, const std::string& slug) {
    std::optional<model::DetectedProduct> found = library::detected_product(library, slug);
    if (!found)
        return std::nullopt;
    // The detected version, or "version unknown", followed by the detected formats in brackets.
    return fmt::format("{} [{}]", found->version.value_or("version unknown"),
                       engine::target_names(found->formats));
}

}  // namespace

// One entry for each target that has a root entry; targets without one are skipped. A path
// alternative gives the folder and leaves it available, while a string alternative is the reason
// and marks it unavailable.
std::vector<InstallFolderFacts> install_folder_facts(const engine::InstallLocations& locations) {
    std::vector<InstallFolderFacts> folders;
    for (model::InstallTarget target : engine::all_targets) {
        auto entry = engine::target_root_entry(locations, target);
        if (!entry)
            continue;
        InstallFolderFacts folder;
        folder.target = std::string(engine::target_name(target));
        if (const auto* root = std::get_if<std::filesystem::path>(&entry->second)) {
            folder.folder_or_reason = root->string();
        } else {
            folder.folder_or_reason = std::get<std::string>(entry->second);
            folder.available = false;
        }
        folders.push_back(std::move(folder));
    }
    return folders;
}

void add_library_facts(Diagnostics& facts, const library::Library& library) {
    auto catalog = library::catalogue_copy(library);
    auto installed = library.installed().all();
    auto downloads = library::download_rows(library);

    // Catalogue slugs come first in catalogue order. An installed slug is added only if the
    // catalogue lacks it, so a product that is both listed and installed gets one row.
    std::vector<std::string> slugs;
    slugs.reserve(catalog.size() + installed.size());
    for (const model::Product& product : catalog) slugs.push_back(product.slug);
    for (const auto& entry : installed) {
        const std::string& slug = entry.first;
        if (std::none_of(catalog.begin(), catalog.end(),
                         [&](const model::Product& p) { return p.slug == slug; }))
            slugs.push_back(slug);
    }

    for (const std::string& slug : slugs) {
        ProductFacts row;
        row.slug = slug;
        auto product = std::find_if(catalog.begin(), catalog.end(),
                                    [&](const model::Product& p) { return p.slug == slug; });
        auto record = installed.find(slug);
        const model::InstalledProduct* inst = record == installed.end() ? nullptr : &record->second;
        // Name and kind come from the catalogue when present, otherwise from the installed record.
        // Every slug comes from one of the two.
        if (product != catalog.end()) {
            row.name = product->name;
            row.kind = product->kind;
            row.owned = product->owned;
            for (const model::ChannelBuild& build : product->channels)
                row.available.push_back(
                    fmt::format("{} {}", json::spelling(build.channel), build.version));
            for (const model::IncompatibleBuild& build : product->incompatible)
                row.cannot_run.push_back(fmt::format("{} {} ({})", json::spelling(build.channel),
                                                     build.version, build.reason));
        } else if (inst) {
            row.name = inst->name;
            row.kind = inst->kind;
        }
        model::Prefs prefs = library::prefs_for(library, slug);
        row.chosen = prefs.targets;
        // With no channel preference set, the row shows stable.
        row.channel = prefs.channel.value_or(model::Channel::stable);
        // Installed products get the installed facts. Only products that are not installed are
        // looked up on disk.
        if (inst)
            row.installed = ProductFacts::Installed{inst->version, inst->channel,
                                                    static_cast<std::int64_t>(inst->installed_at),
                                                    inst->targets, inst->locations};
        else
            row.on_disk = found_on_disk(library, slug);
        // Job text appears only when a download row exists for the slug.
        if (auto job = downloads.find(slug); job != downloads.end())
            row.job = job_text(job->second);
        facts.products.push_back(std::move(row));
    }
    // Filled after the products, from the library's current settings and its install locations.
    facts.auto_update = library::auto_update_on(library.settings().get());
    facts.install_folders = install_folder_facts(library.locations);
    facts.install_root = library.locations.install_root;
}

}  // namespace lt::diagnostics
