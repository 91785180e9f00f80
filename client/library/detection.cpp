#include "client/library/detection.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "client/api/error.h"
#include "client/api/release.h"
#include "client/engine/manifest.h"
#include "client/engine/registry_entry.h"
#include "client/engine/targets.h"
#include "client/engine/winlayout.h"
#include "client/library/library_internal.h"
#include "client/library/queue.h"
#include "client/library/snapshot.h"
#include "core/fs.h"
#include "core/json/writer.h"
#include "core/log.h"
#include "core/product_id.h"

namespace lt::library {

namespace fs = std::filesystem;
using model::InstallTarget;

namespace {

constexpr std::string_view detect_target = "client_lib::library::detect";
constexpr std::string_view library_target = "client_lib::library";

using DetectedMap = std::map<std::string, model::DetectedProduct>;

struct Candidate {
    std::string slug;
    std::optional<model::WindowsInstall> layout;
    Uuid build_id;
    model::Channel channel = model::Channel::stable;
};

struct WorkItem {
    std::string slug;
    std::shared_ptr<const model::Manifest> manifest;
};

/// Owned products without an installed record that have a head build on their chosen channel.
/// A catalogue slug that is no product id can't be installed, so nothing is asked for it.
std::vector<Candidate> make_candidates(const Library& library) {
    return state_of(library).catalog.with([&](const std::vector<model::Product>& catalog) {
        std::vector<Candidate> out;
        for (const model::Product& product : catalog) {
            if (!product.owned || !is_product_id(product.slug) ||
                library.installed().get(product.slug))
                continue;
            model::Channel channel =
                prefs_for(library, product.slug).channel.value_or(model::Channel::stable);
            auto head =
                std::find_if(product.channels.begin(), product.channels.end(),
                             [&](const model::ChannelBuild& b) { return b.channel == channel; });
            if (head == product.channels.end())
                continue;
            // A head without a layout of its own installs by the product's.
            out.push_back(Candidate{product.slug, head->windows ? head->windows : product.windows,
                                    head->build_id, channel});
        }
        return out;
    });
}

/// The top-level item a build path places in its target: the path up to its second '/'.
std::string_view root_of(std::string_view path) {
    std::size_t first = path.find('/');
    if (first == std::string_view::npos)
        return path;
    std::size_t second = path.find('/', first + 1);
    return second == std::string_view::npos ? path : path.substr(0, second);
}

bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

/// Whether a file of the build is at its install location.
bool file_on_disk(const engine::InstallLocations& locations, std::string_view build_path) {
    auto path = engine::install_path(locations, build_path);
    return path && exists_following_links(*path);
}

DetectedMap detect_all(const Library& library, const std::map<std::string, Candidate>& candidates,
                       const std::vector<WorkItem>& items) {
    DetectedMap found;
    for (const WorkItem& item : items) {
        // Every item comes from a candidate, by slug.
        const Candidate& candidate = candidates.at(item.slug);
        if (auto entry =
                detect_product_on_disk(library, item.slug, candidate.layout, *item.manifest))
            found.insert_or_assign(item.slug, std::move(*entry));
    }
    return found;
}

std::string found_line(const DetectedMap& detected) {
    std::vector<std::pair<std::string, model::DetectedProduct>> entries(detected.begin(),
                                                                        detected.end());
    std::string joined;
    for (const std::string& name : found_on_disk_names(entries)) {
        if (!joined.empty())
            joined += ", ";
        joined += name;
    }
    return joined;
}

// What one detection pass works from: the candidates, the manifests it has for them, and what it
// must still ask the release server for.
struct DetectionPlan {
    std::vector<Candidate> candidates;
    std::vector<WorkItem> items;
    std::vector<api::InstallQuery> queries;
    /// Cached manifests that failed the check: dropped from the cache.
    std::set<Uuid> rejected;
};

DetectionPlan plan_detection(Library& library) {
    DetectionPlan plan;
    plan.candidates = make_candidates(library);
    ManifestMap cached =
        state_of(library).manifest_cache.map.with([](const ManifestMap& m) { return m; });
    // A cached manifest is used only when it passes the same check as a fetched one: the file
    // can be edited by anyone who can write the data folder, and its paths decide what is read.
    for (const Candidate& c : plan.candidates) {
        auto hit = cached.find(c.build_id);
        if (hit != cached.end() && engine::validate_manifest(*hit->second)) {
            plan.items.push_back(WorkItem{c.slug, hit->second});
            continue;
        }
        if (hit != cached.end())
            plan.rejected.insert(c.build_id);
        plan.queries.push_back(api::InstallQuery{c.slug, c.channel});
    }
    return plan;
}

struct Fetched {
    ManifestMap manifests;
    bool unauthorized = false;
};

// Asks the release server for the manifests the cache lacks; each valid one joins the plan's
// work.
Fetched fetch_manifests(const Services& services, DetectionPlan& plan) {
    Fetched fetched;
    if (plan.queries.empty())
        return fetched;
    for (api::InstallAnswer& a :
         api::fetch_install_batch(services.api, services.credentials, plan.queries)) {
        if (!a.answer) {
            LT_LOG_INFO(detect_target, "{}: can't check whether it's already on disk: {}",
                        a.query.slug, api::to_text(a.answer.error()));
            fetched.unauthorized = fetched.unauthorized || a.answer.error().code == "unauthorized";
            continue;
        }
        if (auto valid = engine::validate_manifest(a.answer->manifest); !valid) {
            LT_LOG_WARN(detect_target,
                        "{}: can't check whether it's already on disk: bad build manifest: {}",
                        a.query.slug, valid.error().message);
            continue;
        }
        auto manifest = std::make_shared<const model::Manifest>(std::move(a.answer->manifest));
        fetched.manifests.insert_or_assign(a.answer->build_id, manifest);
        plan.items.push_back(WorkItem{a.query.slug, std::move(manifest)});
    }
    return fetched;
}

// Keeps the manifests of this pass's candidates and those just fetched, and saves the cache
// when it changed. The map is swapped under its lock; the file (up to 128 MiB of JSON) is written
// after, with the pass's lock alone keeping passes, the only writers, in order.
void update_manifest_cache(Library& library, const DetectionPlan& plan, const Fetched& fetched) {
    ManifestCache& cache = state_of(library).manifest_cache;
    std::set<Uuid> wanted;
    for (const Candidate& c : plan.candidates) wanted.insert(c.build_id);
    for (const auto& entry : fetched.manifests) wanted.insert(entry.first);
    std::optional<ManifestMap> to_save = cache.map.with([&](ManifestMap& map) {
        bool changed = !fetched.manifests.empty();
        for (auto it = map.begin(); it != map.end();) {
            if (!wanted.contains(it->first) || plan.rejected.contains(it->first)) {
                it = map.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        for (const auto& [id, manifest] : fetched.manifests) map.insert_or_assign(id, manifest);
        return changed ? std::optional(map) : std::nullopt;
    });
    if (!to_save)
        return;
    if (auto saved = save_json_atomic(cache.path, *to_save); !saved)
        LT_LOG_WARN(detect_target, "couldn't save the manifest cache to {}: {}",
                    cache.path.string(), saved.error().message);
}

// Checks the disk for every candidate with a manifest; a check that breaks finds nothing.
DetectedMap look_on_disk(const Library& library, const DetectionPlan& plan) {
    std::map<std::string, Candidate> by_slug;
    for (const Candidate& c : plan.candidates) by_slug.emplace(c.slug, c);
    try {
        return detect_all(library, by_slug, plan.items);
    } catch (const std::exception& e) {
        LT_LOG_WARN(detect_target, "the on-disk check failed: {}", e.what());
        return {};
    }
}

// Stores what was found unless a later pass (or a sign-out) began since, and tells the page.
void publish_found(const Services& services, std::uint64_t generation, DetectedMap found) {
    LibraryState& state = state_of(services.library);
    const std::string line = found_line(found);
    // Compared under the lock: a sign-out between the check and the write would otherwise bring
    // the last account's entries back.
    bool changed = state.detected.with([&](DetectedMap& detected) {
        if (state.detection_generation.load() != generation || detected == found)
            return false;
        detected = std::move(found);
        return true;
    });
    if (!changed)
        return;
    LT_LOG_INFO(library_target, "found on disk, not installed by Loomtide: [{}]", line);
    emit_library(services.app, services.library);
}

}  // namespace

void run_detection(const Services& services) {
    Library& library = services.library;
    LibraryState& state = state_of(library);
    state.detection_run.with([&](Stretch&) {
        const std::uint64_t generation = state.detection_generation.fetch_add(1) + 1;

        DetectionPlan plan = plan_detection(library);
        const Fetched fetched = fetch_manifests(services, plan);
        update_manifest_cache(library, plan, fetched);
        if (fetched.unauthorized) {
            session_ended(services.app);
            return;
        }
        publish_found(services, generation, look_on_disk(library, plan));
    });
}

void refresh_detected(Library& library) {
    if (DetectionExecutor* executor = state_of(library).detection_executor.load())
        executor->request();
}

DetectionExecutor::DetectionExecutor(const Services& services)
    : library_(services.library),
      services_(services),
      thread_([this](std::stop_token stop) { loop(std::move(stop)); }) {
    state_of(library_).detection_executor.store(this);
}

DetectionExecutor::~DetectionExecutor() {
    state_of(library_).detection_executor.store(nullptr);
    thread_.request_stop();
    thread_.join();
}

void DetectionExecutor::request() {
    {
        std::scoped_lock lock(mutex_);
        pending_ = true;
    }
    wake_.notify_one();
}

void DetectionExecutor::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !pending_ && !running_; });
}

void DetectionExecutor::loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!wake_.wait(lock, stop, [&] { return pending_; }) || stop.stop_requested())
            break;
        pending_ = false;
        running_ = true;
        lock.unlock();
        try {
            run_detection(services_);
        } catch (const std::exception& e) {
            LT_LOG_WARN(detect_target, "detection stopped: {}", e.what());
        }
        lock.lock();
        running_ = false;
        if (!pending_)
            idle_.notify_all();
    }
    pending_ = false;
    idle_.notify_all();
}

std::optional<FormatsOnDisk> detect_formats_on_disk(const engine::InstallLocations& locations,
                                                    std::span<const model::FileEntry> files,
                                                    const model::WindowsInstall* layout) {
    // What the layout keeps for its user stays after an uninstall: it is the user's, not a sign
    // that the product is there.
    auto kept = [&](const model::FileEntry& f) { return engine::is_preserved(layout, f.path); };
    // Roots first: for a product that is absent, nothing below them is looked at.
    std::map<InstallTarget, std::set<std::string_view>> present_roots;
    {
        std::set<std::string_view> roots;
        for (const model::FileEntry& f : files)
            if (!kept(f))
                roots.insert(root_of(f.path));
        for (std::string_view root : roots)
            if (auto target = engine::target_of_path(root); target && file_on_disk(locations, root))
                present_roots[*target].insert(root);
    }
    if (present_roots.empty())
        return std::nullopt;

    // A target counts once one of its files below a present root is there.
    std::set<InstallTarget> with_files;
    for (const model::FileEntry& f : files) {
        auto target = engine::target_of_path(f.path);
        if (!target || with_files.contains(*target) || kept(f))
            continue;
        auto roots = present_roots.find(*target);
        if (roots != present_roots.end() && roots->second.contains(root_of(f.path)) &&
            file_on_disk(locations, f.path))
            with_files.insert(*target);
    }
    if (with_files.empty())
        return std::nullopt;

    FormatsOnDisk out;
    for (InstallTarget t : engine::all_targets)
        if (with_files.contains(t))
            out.formats.push_back(t);
    // Support holds no bundles.
    for (InstallTarget t : {InstallTarget::applications, InstallTarget::vst3,
                            InstallTarget::components, InstallTarget::clap, InstallTarget::obs}) {
        if (!with_files.contains(t))
            continue;
        for (std::string_view root : present_roots[t])
            if (auto version = read_bundle_version(locations, root)) {
                out.bundle_version = std::move(version);
                return out;
            }
    }
    return out;
}

std::optional<model::DetectedProduct> detect_product_on_disk(
    const Library& library, std::string_view slug,
    const std::optional<model::WindowsInstall>& layout, const model::Manifest& manifest) {
    engine::InstallLocations locations = engine::install_locations_for(
        library.locations, layout, prefs_for(library, slug).desktop_shortcut);
    std::optional<FormatsOnDisk> on_disk =
        detect_formats_on_disk(locations, manifest.files, layout ? &*layout : nullptr);
    if (!on_disk)
        return std::nullopt;
    std::optional<std::string> version = std::move(on_disk->bundle_version);
    if (!version && layout)
        version = engine::installed_display_version(locations, *layout);
    return model::DetectedProduct{std::move(version), std::move(on_disk->formats)};
}

std::optional<std::string> read_bundle_version(const engine::InstallLocations& locations,
                                               std::string_view root) {
    auto path = engine::install_path(locations, root);
    if (!path)
        return std::nullopt;
    return bundle_version(*path / "Contents" / "Info.plist");
}

Result<void> save_json_atomic(const fs::path& path, const ManifestMap& cache) {
    if (path.has_parent_path())
        LT_TRY(make_folders_durably(path.parent_path()));
    std::string text;
    {
        json::Writer w(text, json::Style::compact);
        w.begin_object();
        for (const auto& [id, manifest] : cache) {
            w.key(id.to_string());
            json::Codec<model::Manifest>::write(w, *manifest);
        }
        w.end_object();
    }
    fs::path temp = path;
    temp.replace_extension("json.tmp");
    return write_file_atomically(path, text, temp);
}

std::vector<std::string> found_on_disk_names(
    std::span<const std::pair<std::string, model::DetectedProduct>> detected) {
    std::vector<std::string> names;
    names.reserve(detected.size());
    for (const auto& [slug, product] : detected)
        names.push_back(fmt::format("{} {} [{}]", slug,
                                    product.version.value_or("(version unknown)"),
                                    engine::target_names(product.formats)));
    return names;
}

}  // namespace lt::library
