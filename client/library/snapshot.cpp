#include "client/library/snapshot.h"

#include <fmt/format.h>

#include <algorithm>

#include "client/engine/targets.h"
#include "core/json/json.h"
#include "core/log.h"

namespace lt::library {
namespace {

constexpr std::string_view log_target = "client_lib::library";
constexpr std::string_view ui_target = "client_lib::ui";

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
    }
    return "Queued";
}

std::string job_text(const model::DownloadEntry& row) {
    if (row.error)
        return "failed: " + *row.error;
    if (row.paused)
        return "paused";
    return std::string(phase_display_name(row.phase));
}

std::string json_string(std::string_view text) {
    std::string out;
    json::Writer w(out, json::Style::compact);
    w.string(text);
    return out;
}

// Whether the product has a build on its chosen channel other than the installed one.
bool has_update(const model::Product& product, const model::InstalledProduct& installed,
                model::Channel chosen) {
    return std::any_of(product.channels.begin(), product.channels.end(),
                       [&](const model::ChannelBuild& build) {
                           return build.channel == chosen && build.build_id != installed.build_id;
                       });
}

}  // namespace

model::LibrarySnapshot library_state(const Library& library) {
    model::LibrarySnapshot snapshot;
    library.jobs.with([&](const JobQueue& q) {
        snapshot.downloads.reserve(q.downloads.size());
        for (const auto& [slug, row] : q.downloads) snapshot.downloads.push_back(row);
    });
    std::stable_sort(snapshot.downloads.begin(), snapshot.downloads.end(),
                     [](const model::DownloadEntry& a, const model::DownloadEntry& b) {
                         return a.phase != model::JobPhase::queued &&
                                b.phase == model::JobPhase::queued;
                     });
    snapshot.installed = library.installed.all();
    snapshot.detected = library.detected.with([](const auto& detected) { return detected; });
    for (const auto& [slug, record] : snapshot.installed) snapshot.detected.erase(slug);
    snapshot.prefs = library.prefs.all();
    snapshot.auto_update = auto_update_on(library.settings.get());
    snapshot.platform = model::Platform::windows;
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

void emit_notice(AppHost& app, std::string_view text) {
    LT_LOG_INFO(ui_target, "notice: {}", text);
    app.emit("notice", json_string(text));
}

void replace_catalogue(Library& library, std::vector<model::Product> products) {
    library.catalog.with([&](std::vector<model::Product>& catalog) { catalog.swap(products); });
    // The old list is dropped here, outside the lock.
}

std::string product_name(const Library& library, std::string_view slug) {
    if (auto installed = library.installed.get(slug))
        return std::move(installed->name);
    if (auto product = find_catalog_product(library, slug))
        return std::move(product->name);
    return std::string(slug);
}

void log_catalogue_summary(const Library& library, std::string_view context,
                           const std::vector<model::Product>& products) {
    if (!log::enabled(log::Level::info, log_target))
        return;
    auto installed = library.installed.all();
    std::size_t owned = 0;
    std::vector<std::string_view> updates;
    for (const model::Product& product : products) {
        if (product.owned)
            ++owned;
        auto record = installed.find(product.slug);
        if (record == installed.end())
            continue;
        model::Channel chosen =
            prefs_for(library, product.slug).channel.value_or(model::Channel::stable);
        if (has_update(product, record->second, chosen))
            updates.push_back(product.slug);
    }
    LT_LOG_INFO(log_target, "{}: {} products, {} owned, {} installed, updates for [{}]", context,
                products.size(), owned, installed.size(), fmt::join(updates, ", "));
}

std::string target_names(std::span<const model::InstallTarget> targets) {
    std::string out;
    for (model::InstallTarget target : targets) {
        if (!out.empty())
            out += ", ";
        out += engine::target_name(target);
    }
    return out;
}

std::string join_target_names(const std::set<model::InstallTarget>& targets) {
    std::vector<model::InstallTarget> ordered;
    for (model::InstallTarget target : engine::all_targets)
        if (targets.count(target))
            ordered.push_back(target);
    return target_names(ordered);
}

std::vector<std::string> found_on_disk_names(
    std::span<const std::pair<std::string, model::DetectedProduct>> detected) {
    std::vector<std::string> names;
    names.reserve(detected.size());
    for (const auto& [slug, product] : detected)
        names.push_back(fmt::format("{} {} [{}]", slug,
                                    product.version.value_or("(version unknown)"),
                                    target_names(product.formats)));
    return names;
}

LibraryReport diagnostics_snapshot(const Library& library) {
    auto catalog = library.catalog.with([](const auto& c) { return c; });
    auto installed = library.installed.all();
    auto downloads = library.jobs.with([](const JobQueue& q) { return q.downloads; });

    std::vector<std::string> slugs;
    for (const model::Product& product : catalog) slugs.push_back(product.slug);
    for (const auto& [slug, record] : installed)
        if (std::none_of(catalog.begin(), catalog.end(),
                         [&](const model::Product& p) { return p.slug == slug; }))
            slugs.push_back(slug);

    LibraryReport report;
    for (const std::string& slug : slugs) {
        ProductRow row;
        row.slug = slug;
        auto product = std::find_if(catalog.begin(), catalog.end(),
                                    [&](const model::Product& p) { return p.slug == slug; });
        auto record = installed.find(slug);
        const model::InstalledProduct* inst = record == installed.end() ? nullptr : &record->second;
        if (product != catalog.end()) {
            row.name = product->name;
            row.kind = product->kind;
            row.owned = product->owned;
            for (const model::ChannelBuild& build : product->channels)
                row.available.push_back(
                    fmt::format("{} {}", json::spelling(build.channel), build.version));
            for (const model::IncompatibleBuild& build : product->incompatible)
                row.cant_run.push_back(fmt::format("{} {} ({})", json::spelling(build.channel),
                                                   build.version, build.reason));
        } else if (inst) {
            row.name = inst->name;
            row.kind = inst->kind;
        }
        model::Prefs prefs = prefs_for(library, slug);
        row.chosen = prefs.targets;
        row.channel = prefs.channel.value_or(model::Channel::stable);
        if (inst) {
            row.installed = ProductRow::Installed{inst->version, inst->channel, inst->installed_at,
                                                  inst->targets, inst->locations};
        } else {
            row.on_disk = library.detected.with([&](const auto& detected) {
                auto found = detected.find(slug);
                if (found == detected.end())
                    return std::optional<std::string>();
                return std::optional<std::string>(
                    fmt::format("{} [{}]", found->second.version.value_or("version unknown"),
                                target_names(found->second.formats)));
            });
        }
        if (auto job = downloads.find(slug); job != downloads.end())
            row.job = job_text(job->second);
        report.products.push_back(std::move(row));
    }
    report.auto_update = auto_update_on(library.settings.get());
    for (model::InstallTarget target : engine::all_targets) {
        auto entry = engine::target_root_entry(library.locations, target);
        if (!entry)
            continue;
        std::string where = std::holds_alternative<std::filesystem::path>(entry->second)
                                ? std::get<std::filesystem::path>(entry->second).string()
                                : std::get<std::string>(entry->second);
        report.folders.push_back(
            FolderRow{target, std::string(engine::target_name(target)), std::move(where)});
    }
    if (library.locations.install_root)
        report.install_root = library.locations.install_root->string();
    return report;
}

std::string current_user_json(const std::optional<model::Me>& user) {
    if (!user)
        return "null";
    std::string out;
    model::serialize_me(out, *user);
    return out;
}

std::string launch_outcome_json(model::LaunchOutcome outcome) {
    std::string out;
    model::serialize_launch_outcome(out, outcome);
    return out;
}

}  // namespace lt::library
