/*
 * Keeps a product's stored records and checks and changes its installed files. The manifest and
 * applied records are read with a size cap and each is written whole through a temporary file, and
 * a manifest read back has its paths checked again. Installed files are compared with manifest
 * entries by size and then by hash, either to find the files an install can keep or to list the
 * damaged ones for a repair. plan_file_ops turns the paths to write and remove into the helper's
 * ordered operations, which uninstall_product_files also applies once it has recorded its intent;
 * the rest reads values from an uninstall entry's JSON file.
 */
#include "client/engine/installed_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "client/engine/applier.h"
#include "client/engine/intact_check.h"
#include "client/engine/manifest.h"
#include "client/engine/pending.h"
#include "client/engine/targets.h"
#include "client/engine/winlayout.h"
#include "core/check.h"
#include "core/fs.h"
#include "core/json/value.h"
#include "core/stop_point.h"
#include "core/text.h"
#include "helper/shell.h"
#include "helper/validate.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

// A build manifest lists every file of a build; a few hundred bytes each.
constexpr std::uint64_t max_record_size = 64ull << 20;
// One Apps & features entry: a dozen short values.
constexpr std::uint64_t max_entry_size = 1ull << 20;

// A read failure, a file over max_record_size and text the parser refuses all give none, so a
// caller can't tell a missing record from a damaged one.
template <class T, class Parse>
std::optional<T> read_record(const fs::path& file, Parse parse) {
    auto text = read_small_file(file, max_record_size);
    if (!text)
        return std::nullopt;
    auto value = parse(*text);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

// A stored record is replaced whole: "<name>.tmp" beside it, flushed, renamed over it.
Result<void> write_record(const fs::path& product_dir, std::string_view name,
                          std::string_view bytes) {
    fs::path target = product_dir / name;
    fs::path temp = product_dir / (std::string(name) + ".tmp");
    return write_file_atomically(target, bytes, temp);
}

// stat follows a symbolic link, so a link to a regular file counts; folders, devices and FIFOs
// don't, and size is written only on success.
bool is_regular_file(const fs::path& path, std::uint64_t* size = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (size)
        *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// The target's enum value becomes a leading character, followed by the lowercased path. Keys under
// two roots never collide, while two paths under one root that differ only in case do.
std::string folded_key(helper::InstallTarget root, std::string_view path) {
    std::string key(1, static_cast<char>(root));
    key += to_lower(path);
    return key;
}

// A path's depth: "a/b/c" has 2.
std::size_t slashes(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
}

}  // namespace

std::optional<model::Manifest> read_stored_manifest(const fs::path& product_dir) {
    auto manifest =
        read_record<model::Manifest>(product_dir / manifest_file_name, model::parse_manifest);
    // We wrote it from a checked build, but it is read back from a folder the user can change:
    // checked again, so no path in it leads outside the install folders.
    if (manifest && !validate_manifest(*manifest))
        return std::nullopt;
    return manifest;
}

std::optional<model::Applied> read_applied(const fs::path& product_dir) {
    return read_record<model::Applied>(product_dir / applied_file_name, model::parse_applied);
}

Result<void> write_stored_manifest(const fs::path& product_dir, const model::Manifest& manifest) {
    std::string text;
    model::serialize_manifest(text, manifest);
    return write_record(product_dir, manifest_file_name, text);
}

Result<void> write_applied(const fs::path& product_dir, const model::Applied& applied) {
    std::string text;
    model::serialize_applied(text, applied);
    return write_record(product_dir, applied_file_name, text);
}

// The size is compared first, so a file of the wrong length is never hashed; a file that can't be
// hashed counts as damaged.
bool file_is_intact(const fs::path& path, const model::FileEntry& entry) {
    std::uint64_t size = 0;
    if (!is_regular_file(path, &size) || size != entry.size)
        return false;
    auto digest = hash_file(path);
    return digest && *digest == entry.hash;
}

// Size only, no hash: a cheap filter; a path that doesn't map into the install folders counts as
// absent.
bool file_present_with_size(const InstallLocations& locations, const model::FileEntry& entry) {
    auto path = install_path(locations, entry.path);
    std::uint64_t size = 0;
    return path && is_regular_file(*path, &size) && size == entry.size;
}

bool any_file_on_disk(const InstallLocations& locations, std::span<const model::FileEntry> files) {
    return std::any_of(files.begin(), files.end(), [&](const model::FileEntry& entry) {
        auto path = install_path(locations, entry.path);
        return path && exists_no_follow(*path);
    });
}

// Once one file of a target is found, that target's other files aren't looked at. The result
// follows all_targets' order, not the manifest's.
std::vector<model::InstallTarget> targets_on_disk(const InstallLocations& locations,
                                                  std::span<const model::FileEntry> files) {
    std::set<model::InstallTarget> found;
    for (const auto& entry : files) {
        auto target = target_of_path(entry.path);
        if (!target || found.contains(*target))
            continue;
        auto path = install_path(locations, entry.path);
        if (path && exists_no_follow(*path))
            found.insert(*target);
    }
    std::vector<model::InstallTarget> ordered;
    for (auto target : all_targets)
        if (found.contains(target))
            ordered.push_back(target);
    return ordered;
}

// Any stat failure, not only a missing file, counts as not cached.
bool chunk_not_cached(const fs::path& cache_dir, const model::ChunkRef& chunk) {
    struct stat st {};
    return ::stat((cache_dir / chunk.id).c_str(), &st) != 0;
}

// Only files present with the listed size are hashed, and the verifying phase is sized to their
// bytes. The result keeps the manifest's format and order and holds only the entries whose hash
// matched; a stop gives cancelled instead of a partial list.
Result<model::Manifest> find_intact_files(const InstallLocations& locations,
                                          const model::Manifest& manifest,
                                          ProgressReporter& reporter, std::stop_token stop) {
    std::vector<IntactCheck> candidates;
    std::uint64_t total = 0;
    for (const auto& entry : manifest.files) {
        if (file_present_with_size(locations, entry)) {
            LT_ASSIGN_OR_RETURN(fs::path path, install_path(locations, entry.path));
            candidates.push_back({std::move(path), &entry});
            total += entry.size;
        }
    }
    reporter.phase(model::JobPhase::verifying, total);
    // One char per candidate rather than vector<bool>, so callbacks for different indexes write
    // separate bytes.
    std::vector<char> intact(candidates.size(), 0);
    const bool all = check_intact(
        candidates,
        [&](std::size_t i, bool ok) {
            intact[i] = ok ? 1 : 0;
            reporter.progress(candidates[i].entry->size);
        },
        stop);
    if (!all)
        return fail("cancelled", "paused");
    model::Manifest found{manifest.format, {}};
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (intact[i] != 0)
            found.files.push_back(*candidates[i].entry);
    return found;
}

Result<std::set<std::string>> verify_installed_files(const InstallLocations& locations,
                                                     const fs::path& product_dir,
                                                     ProgressReporter& reporter,
                                                     std::stop_token stop) {
    std::set<std::string> damaged;
    // With no readable, valid manifest, nothing is reported damaged.
    auto manifest = read_stored_manifest(product_dir);
    if (!manifest)
        return damaged;
    auto applied = read_applied(product_dir);
    std::vector<IntactCheck> checks;
    std::uint64_t skipped = 0;
    for (const auto& entry : manifest->files) {
        // Files the applied layout preserves aren't hashed, but their bytes still count as
        // progress, since the phase total covers every file.
        if (applied && is_preserved(&applied->layout, entry.path)) {
            skipped += entry.size;
            continue;
        }
        LT_ASSIGN_OR_RETURN(fs::path path, install_path(locations, entry.path));
        checks.push_back({std::move(path), &entry});
    }
    reporter.phase(model::JobPhase::verifying, total_file_size(manifest->files));
    // With files to check, a stop already requested returns before any progress is reported.
    if (!manifest->files.empty())
        LT_TRY(check_stop(stop));
    if (skipped > 0)
        reporter.progress(skipped);
    std::mutex mutex;
    const bool all = check_intact(
        checks,
        [&](std::size_t i, bool ok) {
            if (!ok) {
                std::scoped_lock lock(mutex);
                damaged.insert(checks[i].entry->path);
            }
            reporter.progress(checks[i].entry->size);
        },
        stop);
    if (!all)
        return fail("cancelled", "paused");
    return damaged;
}

Result<Plan> plan_file_ops(const model::Manifest& manifest, const fs::path& staging,
                           std::span<const std::string> writes,
                           std::span<const std::string> removes, std::size_t migrations) {
    std::map<std::string_view, const model::FileEntry*> by_path;
    for (const auto& entry : manifest.files) by_path.emplace(entry.path, &entry);

    std::vector<helper::op::Place> places;
    for (const std::string& build_path : writes) {
        auto found = by_path.find(build_path);
        // A write with no manifest entry is a programming error, not a bad build.
        LT_CHECK(found != by_path.end(), "planned files are in the manifest");
        const model::FileEntry& entry = *found->second;
        LT_ASSIGN_OR_RETURN(auto split, split_target_path(build_path));
        // The staged copy sits at the build path under staging; a source that isn't valid UTF-8
        // fails the whole plan before any op exists.
        std::string source = (staging / build_path).string();
        if (!is_valid_utf8(source))
            return fail("io", source + " isn't valid UTF-8");
        places.push_back(helper::op::Place{std::move(source), split.first, std::move(split.second),
                                           entry.hash, entry.size, entry.executable, false});
    }

    // Folded keys of every placement and of every folder a placement needs.
    std::set<std::string> placed, placed_folders;
    // For "P.vst3/x/y" the folder keys are those of P.vst3 and P.vst3/x, and the file key is the
    // whole path.
    for (const auto& place : places) {
        std::string key = folded_key(place.root, place.path);
        for (auto slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1))
            placed_folders.insert(key.substr(0, slash));
        placed.insert(std::move(key));
    }
    // A removal that clashes with a placement, ignoring case, must run before that placement or
    // the placement would be blocked.
    auto in_the_way = [&](const std::string& key) {
        if (placed.contains(key) || placed_folders.contains(key))
            return true;  // the same file in another case, or a file where a folder will be
        // A folder where a file will be: some placed path is a folder of this one.
        for (auto slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1))
            if (placed.contains(key.substr(0, slash)))
                return true;
        return false;
    };

    struct Removal {
        helper::op::Remove op;
        bool early;
    };
    std::vector<Removal> removals;
    // Prune folders, ordered deepest first, then by target and folder text; early when any
    // early removal needs them.
    using Folder = std::pair<helper::InstallTarget, std::string>;
    // Deeper folders sort first, so a child is pruned before its parent; equal depths fall back to
    // target, then text.
    auto deeper_first = [](const Folder& a, const Folder& b) {
        auto da = slashes(a.second), db = slashes(b.second);
        if (da != db)
            return da > db;
        return a < b;
    };
    // A folder is pruned after the removals of each group it has files in: an early prune
    // finds it still holding later removals, so the late group prunes it again.
    struct PruneGroups {
        bool early = false, late = false;
    };
    std::map<Folder, PruneGroups, decltype(deeper_first)> prunes(deeper_first);
    // Example: writing "Foo" and removing "foo/bar" makes the removal early, because the removal's
    // folder key is a placed file, and its folder is then pruned early too. A path with no slash
    // has no folder to prune.
    for (const std::string& build_path : removes) {
        LT_ASSIGN_OR_RETURN(auto split, split_target_path(build_path));
        helper::InstallTarget root = split.first;
        bool early = in_the_way(folded_key(root, split.second));
        if (auto slash = split.second.rfind('/'); slash != std::string::npos) {
            PruneGroups& groups = prunes[{root, split.second.substr(0, slash)}];
            (early ? groups.early : groups.late) = true;
        }
        removals.push_back({helper::op::Remove{root, std::move(split.second)}, early});
    }

    Plan plan;
    // A group's removals go in the order given, then that group's prunes, deepest first.
    auto add_removals = [&](bool early) {
        for (const auto& removal : removals)
            if (removal.early == early)
                plan.ops.emplace_back(removal.op);
        for (const auto& [folder, groups] : prunes)
            if (early ? groups.early : groups.late)
                plan.ops.emplace_back(helper::op::RemoveEmptyDirs{folder.first, folder.second});
    };
    // The full order is early removals and prunes, every placement, late removals and prunes, then
    // one Migrate op per migration counted.
    add_removals(true);
    for (auto& place : places) plan.ops.emplace_back(std::move(place));
    add_removals(false);
    for (std::size_t i = 0; i < migrations; ++i)
        plan.ops.emplace_back(
            helper::op::Migrate{helper::MigrateAction::disable_legacy_tandrel_vst3});
    return plan;
}

Result<std::vector<std::string>> uninstall_product_files(
    const InstallLocations& locations, const Applier& applier, const fs::path& product_dir,
    std::string_view product_name, const ProductRecord& record, const ClaimedFiles& claimed) {
    auto manifest = read_stored_manifest(product_dir);
    // The shortcuts and entry are removed even when the manifest is gone: windows.json is
    // their only record, and it is about to be deleted with the folder.
    auto applied = read_applied(product_dir);
    // An install or uninstall that stopped half way may have left more than the records name.
    auto pending = read_pending(product_dir);
    std::vector<std::string> removes;
    std::set<std::string> listed;
    // Adds a path once, in first-seen order, unless the given layout preserves it; pending removes
    // get no layout, so they are always added.
    auto remove = [&](const std::string& path, const std::optional<model::Applied>& layout) {
        if ((!layout || !is_preserved(&layout->layout, path)) && listed.insert(path).second)
            removes.push_back(path);
    };
    if (manifest)
        for (const auto& entry : manifest->files) remove(entry.path, applied);
    if (pending) {
        for (const auto& entry : pending->manifest.files) remove(entry.path, pending->applied);
        for (const auto& path : pending->removes) remove(path, std::nullopt);
    }
    // Every path must map into the install folders before anything is done, or the uninstall
    // fails; the lookup just below relies on this.
    for (const auto& path : removes) LT_TRY(install_path(locations, path));
    // Another product's file stays, whatever this product's records say of it.
    std::erase_if(removes, [&](const std::string& path) {
        return claimed.contains(*install_path(locations, path));
    });

    std::vector<std::string> notes;
    // With no manifest and no writes, the plan holds only removals and prunes, so product_dir as
    // staging is never read.
    LT_ASSIGN_OR_RETURN(Plan plan, plan_file_ops(model::Manifest{}, product_dir, {}, removes, 0));
    // Layout ops are planned from the stored and from the pending layout, and any op already in
    // the plan is skipped.
    for (const std::optional<model::Applied>& layout :
         {applied, pending ? pending->applied : std::nullopt}) {
        for (auto& op : plan_windows_layout(layout, std::nullopt, "", false))
            if (std::find(plan.ops.begin(), plan.ops.end(), op) == plan.ops.end())
                plan.ops.push_back(std::move(op));
    }
    // With nothing to remove, no intent is written and the applier isn't called, but the records
    // are still committed.
    if (!plan.ops.empty()) {
        // A data folder that can't take the intent can't take the record's removal either:
        // nothing is removed then.
        model::PendingChange change{
            model::PendingAction::uninstall, {}, std::nullopt, std::nullopt, removes};
        if (auto written = write_pending(product_dir, change); !written)
            return fail("io",
                        "can't record what is about to be uninstalled: " + written.error().message);
        LT_ASSIGN_OR_RETURN(helper::Report report,
                            applier.apply(plan, "uninstall " + std::string(product_name)));
        LT_ASSIGN_OR_RETURN(notes, report_to_result(std::move(report)));
    }
    stop_point("recording");
    LT_TRY(commit_uninstall(product_dir, record));
    return notes;
}

std::optional<RegistryValues> read_uninstall_values(const InstallLocations& locations,
                                                    model::RegistryHive hive, std::string_view key,
                                                    std::span<const std::string> names) {
    // A key that is_plain_uninstall_key refuses gives none before any path is built from it.
    if (!helper::is_plain_uninstall_key(key))
        return std::nullopt;
    bool machine = hive == model::RegistryHive::hklm;
    fs::path file;
    // With an override root, entries are Registry/HKLM or Registry/HKCU/<key>.json under it;
    // otherwise the known folders give the machine or user entry folder; with neither there is
    // nothing to read.
    if (locations.install_root) {
        file = *locations.install_root / "Registry" / (machine ? "HKLM" : "HKCU") /
               (std::string(key) + ".json");
    } else if (locations.known_folders) {
        const auto& folders = *locations.known_folders;
        file = helper::uninstall_entry_file(machine ? platform::machine_registry_folder(folders)
                                                    : platform::user_registry_folder(folders),
                                            key);
    } else {
        return std::nullopt;
    }
    // Anyone with the entry folder's rights could put a FIFO or a huge file at its name.
    auto text = read_small_file(file, max_entry_size);
    if (!text)
        return std::nullopt;
    auto value = json::Value::parse(*text);
    if (!value || value->type() != json::Value::Type::object)
        return std::nullopt;
    RegistryValues values;
    // One pair per requested name, in the order asked: the value when it is a string, none when it
    // is absent or of another type.
    for (const std::string& name : names) {
        std::optional<std::string> data;
        if (const json::Value* found = value->find(name);
            found && found->type() == json::Value::Type::string)
            data = std::string(found->as_string());
        values.emplace_back(name, std::move(data));
    }
    return values;
}

std::optional<std::string> installed_display_version(const InstallLocations& locations,
                                                     const model::WindowsInstall& layout) {
    if (!layout.uninstall_entry)
        return std::nullopt;
    // Only DisplayVersion is asked for, so the loop sees a single value.
    const std::string names[] = {"DisplayVersion"};
    auto values = read_uninstall_values(locations, layout.uninstall_entry->hive,
                                        layout.uninstall_entry->key, names);
    if (!values)
        return std::nullopt;
    for (const auto& [name, data] : *values) {
        if (!data)
            continue;
        // White space around the version is dropped, and a version that is only white space counts
        // as none.
        std::string_view trimmed = trim_white(*data);
        if (trimmed.empty())
            return std::nullopt;
        return std::string(trimmed);
    }
    return std::nullopt;
}

}  // namespace lt::engine
