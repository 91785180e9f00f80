/*
 * Opens the library on a data folder and answers the lookups the commands share. The constructor
 * loads the detection manifest cache, then reads jobs.json, drops rows whose product changed since
 * they were saved, and adds paused rows for downloads found on disk with no row, before it
 * restores all of them into the job queue. open_library_store makes the folder private and
 * resolves its real path before constructing. The helpers below copy catalog, detection and
 * preference data out under their own locks, and in_use checks running processes before an update
 * or uninstall.
 */
#include "client/library/library.h"

#include <algorithm>
#include <set>
#include <utility>

#include "client/engine/pending.h"
#include "client/engine/stored_records.h"
#include "client/engine/targets.h"
#include "client/library/library_internal.h"
#include "client/library/log_targets.h"
#include "client/library/store.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/product_id.h"

namespace lt::library {

namespace fs = std::filesystem;

Library::Library(const fs::path& data_dir, engine::InstallLocations locations_in,
                 Notify* update_wake_in)
    : products_dir(data_dir / "products"),
      helper_dir(data_dir / "helper"),
      locations(std::move(locations_in)),
      installed_(data_dir / "installed.json"),
      prefs_(data_dir / "prefs.json"),
      settings_(data_dir / "settings.json"),
      state_(std::make_unique<LibraryState>(data_dir)),
      update_wake(update_wake_in ? *update_wake_in : own_update_wake_) {
    ManifestCache& cache = state_->manifest_cache;
    cache.path = data_dir / "detect-manifests.json";
    ManifestMap loaded = load_manifest_cache(cache.path);
    // The file is parsed before the lock is taken, so the lock is held only while the map is moved
    // in.
    cache.map.with([&](ManifestMap& m) { m = std::move(loaded); });
    // The rows of the jobs the last run of the launcher left unfinished, paused or failed. A
    // file that doesn't read is set aside, never overwritten unseen.
    std::vector<JobRecord> records;
    Loaded<std::optional<std::string>> jobs =
        read_data_file(state_->jobs_file, [&](std::string_view text) -> std::optional<Error> {
            auto parsed = parse_job_records(text);
            if (!parsed)
                return parsed.error();
            records = std::move(*parsed);
            return std::nullopt;
        });
    state_->jobs_file_blocked = std::move(jobs.blocked);
    // A record is dropped only when it has a stamp, a valid slug, and a current stamp that can be
    // read and differs from it. A record with no stamp, or whose product's stamp can't be read
    // now, is kept.
    std::erase_if(records, [&](const JobRecord& record) {
        if (!record.records || !is_product_id(record.row.slug))
            return false;
        const std::optional<std::string> now = records_stamp(products_dir / record.row.slug);
        if (!now || now == record.records)
            return false;
        LT_LOG_INFO(log_target,
                    "{}: its job's row is not shown again: the product changed since (another "
                    "launcher finished or removed it)",
                    record.row.slug);
        return true;
    });
    // This runs after the filter, so a row dropped there comes back as a paused install when its
    // product still has a cache or staging folder.
    rows_of_unfinished_downloads(records);
    state_->jobs.with([&](JobQueue& q) { restore_job_records(q, std::move(records)); });
}

Library::~Library() = default;

void Library::rows_of_unfinished_downloads(std::vector<JobRecord>& records) const {
    // A download or staging left with no row is a job another launcher (an older one, with no
    // jobs.json) stopped: its row comes back paused, so that Resume or Cancel can end it.
    std::set<std::string, std::less<>> shown;
    for (const JobRecord& record : records) shown.insert(record.row.slug);
    std::error_code ec;
    // With the error_code overload, a missing or unreadable products folder gives an empty loop
    // and no rows. symlink_status doesn't follow links, so a link named cache or staging doesn't
    // count as a download.
    for (const auto& item : fs::directory_iterator(products_dir, ec)) {
        std::string slug = item.path().filename().string();
        if (!is_product_id(slug) || shown.contains(slug) ||
            !(fs::is_directory(fs::symlink_status(item.path() / "cache", ec)) ||
              fs::is_directory(fs::symlink_status(item.path() / "staging", ec))))
            continue;
        // The name falls back from the installed record to the pending one, and then to the slug
        // itself.
        std::string name = slug;
        if (auto record = installed_.get(slug))
            name = record->name;
        else if (auto pending = engine::read_pending(item.path()); pending && pending->record)
            name = pending->record->name;
        LT_LOG_INFO(log_target, "{}: a download stopped by another launcher is shown paused", slug);
        model::DownloadEntry row;
        row.slug = slug;
        row.name = std::move(name);
        row.phase = model::JobPhase::downloading;
        row.paused = true;
        records.push_back({std::move(row), JobKind{JobReason::install, false}});
    }
}

std::uint64_t Library::account_generation() const {
    return state_->account_generation.load();
}

std::unique_ptr<Library> open_library_store(const fs::path& data_dir,
                                            engine::InstallLocations locations,
                                            Notify* update_wake) {
    // Plan files are named after the report socket of their run, and the stores say what is
    // installed: nobody else may look into the folder, or wait there for a name to take.
    if (auto made = make_private_folders(data_dir); !made)
        LT_LOG_WARN(log_target, "couldn't make the data folder {} private: {}", data_dir.string(),
                    made.error().message);
    // The helper reads staged files and plans only along paths without links (a home folder
    // moved to another disk and linked back is common): every path below the data folder is
    // made from its real path, resolved once here.
    std::error_code ec;
    // If the path can't be resolved, the folder is used as given, and the paths below it may then
    // pass through links.
    fs::path real = fs::canonical(data_dir, ec);
    if (ec) {
        LT_LOG_WARN(log_target, "couldn't resolve the data folder {}: {}", data_dir.string(),
                    ec.message());
        real = data_dir;
    } else if (real != data_dir) {
        LT_LOG_INFO(log_target, "data folder {} is {}", data_dir.string(), real.string());
    }
    return std::make_unique<Library>(real, std::move(locations), update_wake);
}

ManifestMap load_manifest_cache(const fs::path& path) {
    // Only a cache: detection fetches whatever it lacks and writes the file anew, so a file
    // that can't be read or doesn't parse is simply not used, and nothing is said about it.
    ManifestMap map;
    // Read with a size cap; a missing, oversized or unreadable file leaves the map empty.
    auto text = read_small_file(path, max_manifest_cache_size);
    if (!text)
        return map;
    auto parsed = model::parse_manifest_cache(*text);
    if (!parsed)
        return map;
    for (auto& [id, manifest] : *parsed)
        map.emplace(id, std::make_shared<const model::Manifest>(std::move(manifest)));
    return map;
}

engine::InstallLocations product_context(const Library& library, std::string_view slug) {
    std::optional<model::WindowsInstall> layout;
    // The applied layout is read only for a valid product id, so a bad slug never builds a path
    // under products_dir; the locations then use no layout.
    if (is_product_id(slug))
        if (auto applied = engine::read_applied(library.products_dir / slug))
            layout = std::move(applied->layout);
    return engine::install_locations_for(library.locations, std::move(layout),
                                         prefs_for(library, slug).desktop_shortcut);
}

std::optional<Error> in_use(const Library& library, const ChangedProduct& product,
                            errors::Change change, DawAnswer* daw) {
    // A failed process listing is logged and returned, and every caller then treats the product as
    // not in use.
    auto listed = [&](platform::ProcessDetail detail) {
        auto list = library.process_list(detail);
        if (!list)
            LT_LOG_WARN(log_target, "{}: couldn't check whether it's in use: {}", product.slug,
                        list.error().message);
        return list;
    };
    if (product.kind == model::Kind::plugin) {
        // A plug-in that is neither installed nor on disk can't be loaded by a DAW, so no check is
        // made.
        if (!product.installed && !product.on_disk)
            return std::nullopt;
        DawAnswer asked_now;
        // Given a shared DawAnswer, several products checked together list the processes once;
        // without one, each call asks anew.
        DawAnswer& answer = daw != nullptr ? *daw : asked_now;
        if (!answer.asked) {
            // `asked` is set before listing, so a listing that failed isn't tried again for the
            // same answer.
            answer.asked = true;
            if (auto list = listed(platform::ProcessDetail::names))
                answer.running = running_daw(*list);
        }
        if (answer.running)
            return errors::daw_running(*answer.running, product.name, change);
        return std::nullopt;
    }
    if (!product.installed)
        return std::nullopt;
    // An application with no usable launch path isn't checked at all and counts as not running.
    if (auto program = resolve_launch_path(library, *product.installed)) {
        auto list = listed(platform::ProcessDetail::paths);
        if (list && is_path_running(*program, *list))
            return errors::app_running(product.name, change);
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_launch_path(const Library& library,
                                            const model::InstalledProduct& record) {
    // Only a launch path that passes is_safe_relative_path is joined onto the product's install
    // locations.
    if (!record.launch_path || !engine::is_safe_relative_path(*record.launch_path))
        return std::nullopt;
    auto path = engine::install_path(product_context(library, record.slug), *record.launch_path);
    if (!path)
        return std::nullopt;
    return std::move(*path);
}

model::Prefs prefs_for(const Library& library, std::string_view slug) {
    // A product with no stored preferences gets a default-constructed Prefs.
    return library.prefs().get(slug).value_or(model::Prefs{});
}

std::optional<model::Product> find_catalog_product(const Library& library, std::string_view slug) {
    return state_of(library).catalog.with([&](const std::vector<model::Product>& catalog) {
        auto found = std::find_if(catalog.begin(), catalog.end(),
                                  [&](const model::Product& p) { return p.slug == slug; });
        // A copy is returned, so the caller holds no reference into the locked catalog.
        return found == catalog.end() ? std::nullopt : std::optional<model::Product>(*found);
    });
}

std::vector<model::Product> catalogue_copy(const Library& library) {
    return state_of(library).catalog.with(
        [](const std::vector<model::Product>& catalog) { return catalog; });
}

std::optional<model::DetectedProduct> detected_product(const Library& library,
                                                       std::string_view slug) {
    return state_of(library).detected.with(
        [&](const auto& detected) -> std::optional<model::DetectedProduct> {
            // The map is keyed by std::string with the default comparison, so the lookup needs a
            // std::string built from the view.
            auto found = detected.find(std::string(slug));
            if (found == detected.end())
                return std::nullopt;
            return found->second;
        });
}

void clear_detection(Library& library) {
    LibraryState& state = state_of(library);
    // The generation counter is raised before the map is emptied. The old entries are swapped out
    // under the lock and destroyed once `old` leaves scope, after the lock is released.
    state.detection_generation.fetch_add(1);
    std::map<std::string, model::DetectedProduct> old;
    state.detected.with([&](auto& detected) { old.swap(detected); });
}

}  // namespace lt::library
