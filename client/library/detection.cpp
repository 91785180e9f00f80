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
#include "client/engine/targets.h"
#include "client/engine/uninstall_files.h"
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
            out.push_back(Candidate{product.slug, head->windows, head->build_id, channel});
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

}  // namespace

void run_detection(const Services& services) {
    Library& library = services.library;
    LibraryState& state = state_of(library);
    std::scoped_lock run(state.detection_lock);
    const std::uint64_t generation = state.detection_generation.fetch_add(1) + 1;

    std::vector<Candidate> candidates = make_candidates(library);
    std::map<std::string, Candidate> by_slug;
    for (const Candidate& c : candidates) by_slug.emplace(c.slug, c);

    ManifestMap cached = state.manifest_cache.map.with([](const ManifestMap& m) { return m; });

    // A cached manifest is used only when it passes the same check as a fetched one: the file
    // can be edited by anyone who can write the data folder, and its paths decide what is read.
    std::vector<WorkItem> items;
    std::vector<api::InstallQuery> queries;
    std::set<Uuid> rejected;
    for (const Candidate& c : candidates) {
        auto hit = cached.find(c.build_id);
        if (hit != cached.end() && engine::validate_manifest(*hit->second)) {
            items.push_back(WorkItem{c.slug, hit->second});
            continue;
        }
        if (hit != cached.end())
            rejected.insert(c.build_id);
        queries.push_back(api::InstallQuery{c.slug, c.channel});
    }

    ManifestMap fetched;
    bool unauthorized = false;
    if (!queries.empty()) {
        for (api::InstallAnswer& a :
             api::fetch_install_batch(services.api, services.credentials, queries)) {
            if (!a.answer) {
                LT_LOG_INFO(detect_target, "{}: can't check whether it's already on disk: {}",
                            a.query.slug, api::to_text(a.answer.error()));
                unauthorized = unauthorized || a.answer.error().code == "unauthorized";
                continue;
            }
            if (auto valid = engine::validate_manifest(a.answer->manifest); !valid) {
                LT_LOG_WARN(detect_target,
                            "{}: can't check whether it's already on disk: bad build manifest: {}",
                            a.query.slug, valid.error().message);
                continue;
            }
            auto manifest = std::make_shared<const model::Manifest>(std::move(a.answer->manifest));
            fetched.insert_or_assign(a.answer->build_id, manifest);
            items.push_back(WorkItem{a.query.slug, std::move(manifest)});
        }
    }

    state.manifest_cache.map.with([&](ManifestMap& cache) {
        std::set<Uuid> wanted;
        for (const Candidate& c : candidates) wanted.insert(c.build_id);
        for (const auto& entry : fetched) wanted.insert(entry.first);
        bool changed = !fetched.empty();
        for (auto it = cache.begin(); it != cache.end();) {
            if (!wanted.contains(it->first) || rejected.contains(it->first)) {
                it = cache.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        for (auto& [id, manifest] : fetched) cache.insert_or_assign(id, manifest);
        if (!changed)
            return;
        if (auto saved = save_json_atomic(state.manifest_cache.path, cache); !saved)
            LT_LOG_WARN(detect_target, "couldn't save the manifest cache to {}: {}",
                        state.manifest_cache.path.string(), saved.error().message);
    });

    if (unauthorized) {
        session_ended(services.app);
        return;
    }

    DetectedMap found;
    try {
        found = detect_all(library, by_slug, items);
    } catch (const std::exception& e) {
        // A check that breaks counts as finding nothing.
        LT_LOG_WARN(detect_target, "the on-disk check failed: {}", e.what());
        found.clear();
    }

    // Compared under the lock: a sign-out between the check and the write would otherwise bring
    // the last account's entries back.
    const std::string line = found_line(found);
    bool changed = state.detected.with([&](DetectedMap& detected) {
        if (state.detection_generation.load() != generation || detected == found)
            return false;
        detected = std::move(found);
        return true;
    });
    if (!changed)
        return;
    LT_LOG_INFO(library_target, "found on disk, not installed by Loomtide: [{}]", line);
    emit_library(services.app, library);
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
                                                    std::span<const model::FileEntry> files) {
    // Roots first: for a product that is absent, nothing below them is looked at.
    std::map<InstallTarget, std::set<std::string_view>> present_roots;
    {
        std::set<std::string_view> roots;
        for (const model::FileEntry& f : files) roots.insert(root_of(f.path));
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
        if (!target || with_files.contains(*target))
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
    std::optional<FormatsOnDisk> on_disk = detect_formats_on_disk(locations, manifest.files);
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
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return fail(io_error(ec));
    }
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
