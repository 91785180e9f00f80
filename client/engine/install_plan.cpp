#include "client/engine/install_plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "client/engine/applier.h"
#include "client/engine/file_ops_plan.h"
#include "client/engine/installed_verify.h"
#include "client/engine/intact_check.h"
#include "client/engine/log_targets.h"
#include "client/engine/manifest.h"
#include "client/engine/pending.h"
#include "client/engine/shared_files.h"
#include "client/engine/stored_records.h"
#include "client/engine/targets.h"
#include "client/engine/winlayout.h"
#include "client/logging/format_size.h"
#include "client/logging/logger.h"
#include "core/check.h"
#include "core/fs.h"
#include "core/text.h"
#include "helper/validate.h"
#include "platform/free_space.h"
#include "platform/spawn.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

using model::AppDirBase;
using model::FileEntry;
using model::InstallTarget;
using model::Manifest;

// Where the Applications target goes for a layout: none, or the base of its application folder.
enum class AppBase { none, program_files, user_programs };

AppBase app_base(const model::WindowsInstall* layout) {
    if (!layout)
        return AppBase::none;
    if (layout->app_dir && layout->app_dir->base == AppDirBase::local_app_data_programs)
        return AppBase::user_programs;
    return AppBase::program_files;
}

// The files the product already has intact. Files of the previous install are presumed intact by
// their stored entry (their length is compared later) and only paths new to the product are
// hashed. After a plan that stopped half way nothing is presumed: every file of the build is
// hashed, and whatever else the records and the intent name is there to be removed.
Result<std::vector<FileEntry>> installed_intact(const InstallRequest& request,
                                                std::span<const FileEntry> target_files,
                                                std::optional<Manifest> stored,
                                                const std::optional<model::PendingChange>& pending,
                                                std::unordered_set<std::string_view>& found_paths) {
    const InstallLocations& locations = request.locations;
    const std::stop_token& stop = request.stop;
    // Positions, not a set of the paths: a large product's paths are held once.
    std::optional<FileIndex> presumed;
    if (stored && !pending)
        presumed.emplace(stored->files);
    LT_TRY(check_stop(stop));
    std::vector<const FileEntry*> candidates;
    for (const FileEntry& entry : target_files) {
        LT_TRY(check_stop(stop));
        if (!presumed || !presumed->find(stored->files, entry.path))
            candidates.push_back(&entry);
    }
    presumed.reset();
    LT_ASSIGN_OR_RETURN(std::vector<const FileEntry*> found,
                        find_intact_files(locations, candidates, *request.reporter, stop));

    std::vector<FileEntry> intact;
    if (stored && !pending)
        intact = std::move(stored->files);
    intact.reserve(intact.size() + found.size());
    for (const FileEntry* entry : found) {
        intact.push_back(*entry);
        found_paths.insert(entry->path);
    }
    if (pending) {
        std::set<std::string> known;
        for (const FileEntry& entry : intact) {
            LT_TRY(check_stop(stop));
            known.insert(entry.path);
        }
        for (const FileEntry& entry : target_files) {
            LT_TRY(check_stop(stop));
            known.insert(entry.path);
        }
        auto maybe_there = [&](FileEntry entry) -> Result<void> {
            LT_TRY(check_stop(stop));
            if (known.insert(entry.path).second)
                intact.push_back(std::move(entry));
            return {};
        };
        if (stored)
            for (const FileEntry& entry : stored->files) LT_TRY(maybe_there(entry));
        for (const FileEntry& entry : pending->manifest.files) LT_TRY(maybe_there(entry));
        for (const std::string& path : pending->removes)
            LT_TRY(maybe_there(FileEntry{path, 0, {}, false, {}}));
    }
    return intact;
}

// The build paths the product's records list: it shares those files with any other install
// that lists them. What only an intent lists is not yet the product's: another product may have
// put its own content there since that plan stopped, and a resume never moves it.
Result<std::set<std::string>> listed_paths(const std::optional<Manifest>& stored,
                                           const std::stop_token& stop) {
    std::set<std::string> paths;
    if (!stored)
        return paths;
    for (const FileEntry& entry : stored->files) {
        LT_TRY(check_stop(stop));
        paths.insert(entry.path);
    }
    return paths;
}

// Machine-wide files that changed since the product's records were written may already hold the
// build's content: another account's update of the product put it there. Such a file counts as
// present with the build's entry, so nothing is fetched or written for it; its path is added
// to `moved`. Only files the records presume intact with other content are looked at.
Result<void> take_moved_content(const InstallRequest& request, const InstallPlan& plan,
                                std::vector<FileEntry>& intact, std::set<std::string>& moved) {
    if (!request.applier || request.locations.install_root)
        return {};
    struct stat records {};
    if (::stat((request.product_dir / manifest_file_name).c_str(), &records) != 0)
        return {};
    auto changed_since = [&](const struct stat& st) {
        return st.st_ctim.tv_sec > records.st_mtim.tv_sec ||
               (st.st_ctim.tv_sec == records.st_mtim.tv_sec &&
                st.st_ctim.tv_nsec >= records.st_mtim.tv_nsec);
    };
    std::vector<IntactCheck> checks;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < intact.size(); ++i) {
        LT_TRY(check_stop(request.stop));
        const FileEntry& listed = intact[i];
        const FileEntry* now = plan.working_index.find(plan.working.files, listed.path);
        if (!now || now->hash == listed.hash)
            continue;
        auto full = install_path(request.locations, listed.path);
        struct stat st {};
        if (!full || !machine_wide_file(request.locations, listed.path) ||
            ::lstat(full->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != now->size || !changed_since(st))
            continue;
        checks.push_back({std::move(*full), now});
        at.push_back(i);
    }
    if (checks.empty())
        return {};
    std::vector<std::uint8_t> found(checks.size(), 0);  // each written by one thread only
    if (!check_intact(
            checks, [&](std::size_t i, bool is_intact) { found[i] = is_intact ? 1 : 0; },
            request.stop))
        return fail(paused_error());
    for (std::size_t k = 0; k < checks.size(); ++k) {
        if (!found[k])
            continue;
        intact[at[k]] = *checks[k].entry;
        moved.insert(intact[at[k]].path);
    }
    return {};
}

// The machine-wide files of the build already there with its content that the plan doesn't
// write (`changes`): the helper lists them for this account as if the plan placed them. While
// the helper lists the product's files as its records have them, only those new to the records
// (`found`) or moved by another account's update (`moved`) are named.
Result<std::vector<std::string>> files_to_keep(const InstallRequest& request,
                                               std::span<const FileEntry> target_files,
                                               const FileChanges& changes, bool listed,
                                               const std::unordered_set<std::string_view>& found,
                                               const std::set<std::string>& moved) {
    std::vector<std::string> kept;
    if (!request.applier || request.locations.install_root)
        return kept;
    const model::WindowsInstall* layout =
        request.locations.layout ? &*request.locations.layout : nullptr;
    std::unordered_set<std::string_view> writing;
    writing.reserve(changes.writes.size());
    for (const std::string& path : changes.writes) {
        LT_TRY(check_stop(request.stop));
        writing.insert(path);
    }
    for (const FileEntry& entry : target_files) {
        LT_TRY(check_stop(request.stop));
        if (writing.contains(entry.path) || !changes.present.contains(entry.path) ||
            is_preserved(layout, entry.path))
            continue;
        if (listed && !found.contains(entry.path) && !moved.contains(entry.path))
            continue;
        if (machine_wide_file(request.locations, entry.path))
            kept.push_back(entry.path);
    }
    return kept;
}

// An installed application whose folder moves to another base (Program Files, the user's
// programs) can't be updated in place: it is uninstalled first.
Result<void> keep_application_base(const InstallRequest& request,
                                   const std::optional<Manifest>& stored,
                                   const model::WindowsInstall* old_layout) {
    const InstallLocations& locations = request.locations;
    const model::WindowsInstall* new_layout = locations.layout ? &*locations.layout : nullptr;
    if (locations.install_root || !stored || app_base(old_layout) == app_base(new_layout))
        return {};
    bool has_application = std::any_of(
        stored->files.begin(), stored->files.end(),
        [](const FileEntry& e) { return target_of_path(e.path) == InstallTarget::applications; });
    if (!has_application)
        return {};
    return fail("layout_changed",
                fmt::format("This channel of {0} installs to a different place on Windows. "
                            "Uninstall {0} first, then install it again.",
                            request.answer.name));
}

// The build's files to place: files the user may change that are already there are neither
// rewritten nor removed. None when that leaves every file (the usual case: no copy is made).
Result<std::optional<std::vector<FileEntry>>> files_to_place(const Manifest& working,
                                                             const InstallLocations& locations,
                                                             const std::stop_token& stop) {
    const model::WindowsInstall* layout = locations.layout ? &*locations.layout : nullptr;
    std::optional<std::vector<FileEntry>> fewer;
    for (std::size_t i = 0; i < working.files.size(); ++i) {
        LT_TRY(check_stop(stop));
        const FileEntry& entry = working.files[i];
        bool kept = false;
        if (is_preserved(layout, entry.path))
            if (auto path = install_path(locations, entry.path))
                kept = exists_no_follow(*path);
        if (kept && !fewer)
            fewer.emplace(working.files.begin(), working.files.begin() + static_cast<long>(i));
        else if (!kept && fewer)
            fewer->push_back(entry);
    }
    return fewer;
}

// What staging adds on disk: a file staged by an earlier attempt is rewritten in place, so only
// the part it doesn't have yet takes new room.
std::uint64_t in_blocks(std::uint64_t bytes, std::uint64_t block_size) {
    if (block_size <= 1)
        return bytes;
    return (bytes / block_size + (bytes % block_size != 0 ? 1 : 0)) * block_size;
}

Result<std::uint64_t> still_to_stage(const InstallPlan& plan, const std::stop_token& stop,
                                     std::uint64_t block_size) {
    std::uint64_t total = 0;
    std::string staged = plan.staging.native() + "/";
    const std::size_t folder_length = staged.size();
    for (const std::string& path : plan.changes.writes) {
        LT_TRY(check_stop(stop));
        std::uint64_t size = plan.working_entry(path).size;
        staged.resize(folder_length);
        staged += path;
        struct stat st {};
        std::uint64_t there = 0;
        if (::lstat(staged.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            there = std::min(size, static_cast<std::uint64_t>(st.st_size));
        total += in_blocks(size, block_size) - in_blocks(there, block_size);
    }
    return total;
}

bool is_plain_file_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The files to remove: the plan's, and an uninstaller of an earlier way of installing the
// product that is on disk when this install registers the product's entry.
std::vector<std::string> files_to_remove(const InstallRequest& request, const InstallPlan& plan,
                                         const std::optional<model::Applied>& fresh_applied,
                                         std::span<const Op> shell_ops) {
    std::vector<std::string> removal = plan.changes.removes;
    bool registers = std::any_of(shell_ops.begin(), shell_ops.end(), [](const Op& op) {
        return std::holds_alternative<helper::op::UninstallEntry>(op);
    });
    if (!fresh_applied || !registers)
        return removal;
    const Manifest& working = plan.working;
    for (const std::string& path : legacy_uninstaller_paths(fresh_applied->layout)) {
        auto full = install_path(request.locations, path);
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
    return removal;
}

// Each figure counts on the volume it is written to: the install targets (machine-wide plug-in
// folders, the application folder) may lie on other disks than the data folder. A file takes
// whole blocks of its volume (400 files of 150 bytes take 1.6 MB of 4 KB blocks, not 60 KB),
// and each folder written to takes one more for its entries.
Result<void> check_space(const InstallRequest& request, const InstallPlan& plan) {
    const FileChanges& changes = plan.changes;
    const FreeSpaceSource& asked =
        request.free_space ? request.free_space : FreeSpaceSource(platform::volume_space);
    // Each folder's volume is asked once, here and by check_disk_space.
    std::unordered_map<std::string, std::optional<platform::VolumeSpace>> volumes;
    auto volume_of = [&](const fs::path& folder) -> const std::optional<platform::VolumeSpace>& {
        auto found = volumes.find(folder.native());
        if (found == volumes.end())
            found = volumes.emplace(folder.native(), asked(folder)).first;
        return found->second;
    };
    auto block_of = [&](const fs::path& folder) -> std::uint64_t {
        const auto& volume = volume_of(folder);
        return volume ? volume->block_size : 0;
    };
    const std::uint64_t data_block = block_of(request.product_dir);
    LT_ASSIGN_OR_RETURN(std::uint64_t staged, still_to_stage(plan, request.stop, data_block));
    std::uint64_t downloads = 0;
    for (const model::ChunkRef& chunk : plan.to_download) {
        LT_TRY(check_stop(request.stop));
        downloads += in_blocks(chunk.size, data_block);
    }
    // One figure per folder: a library of many files in few folders asks few questions.
    std::unordered_map<std::string, std::uint64_t> by_folder;
    for (const auto& path : changes.writes) {
        LT_TRY(check_stop(request.stop));
        if (auto placed = install_path(request.locations, path)) {
            fs::path folder = placed->parent_path();
            const std::uint64_t block = block_of(folder);
            auto [at, added] = by_folder.try_emplace(folder.native(), block);
            at->second += in_blocks(plan.working_entry(path).size, block);
        }
    }
    std::vector<SpaceFigure> figures{{request.product_dir, staged + downloads}};
    for (auto& [folder, bytes] : by_folder) figures.push_back({folder, bytes});
    return check_disk_space(figures, [&](const fs::path& folder) { return volume_of(folder); });
}

// One run of the helper takes a bounded number of operations in plan files of bounded size:
// a change larger than that is refused now, not by the helper once every file is fetched and
// staged. Counted as the install's plan is made: its placements, removals (an old uninstaller's
// too) and the prunes of their folders, its shortcuts and Apps & features entry.
Result<void> check_run_limits(const InstallRequest& request, const InstallPlan& plan) {
    const std::string& name = request.answer.name;
    const FileChanges& changes = plan.changes;
    const RunLimits limits = request.applier->run_limits();
    const ShellAndRemovals more = shell_and_removals(request, plan);
    LT_ASSIGN_OR_RETURN(std::size_t ops,
                        plan_file_op_count(changes.writes, more.removes, 0, request.stop));
    ops += more.shell.size();
    // The files kept are listed in the plan files as the operations are, after them.
    const std::size_t items = ops + plan.kept.size();
    if (items > limits.most_ops())
        return fail("bad_build",
                    plan.kept.empty()
                        ? fmt::format("{} has more files than Loomtide can install at once: {} "
                                      "operations, at most {}",
                                      name, ops, limits.most_ops())
                        : fmt::format("{} has more files than Loomtide can install at once: {} "
                                      "operations and {} already there to list, at most {} in "
                                      "all",
                                      name, ops, plan.kept.size(), limits.most_ops()));
    // Files of very long paths reach the plan files' bound before the count.
    auto entry_of = [&](std::string_view path) -> const FileEntry& {
        return plan.working_entry(path);
    };
    LT_ASSIGN_OR_RETURN(std::uint64_t bytes,
                        plan_file_size_at_most(plan.staging, changes.writes, entry_of, more.removes,
                                               more.shell, request.stop));
    bytes += kept_size_at_most(plan.kept);
    if (!limits.carries(items, bytes))
        return fail("bad_build",
                    fmt::format("{} has more files than Loomtide can install at once: their "
                                "paths take up to {} in the installer helper's plan, at most "
                                "{}",
                                name, logging::format_size(bytes),
                                logging::format_size(limits.most_bytes())));
    return {};
}

}  // namespace

const FileEntry& InstallPlan::working_entry(std::string_view path) const {
    const FileEntry* entry = working_index.find(working.files, path);
    LT_CHECK(entry != nullptr, "planned files are in the working manifest");
    return *entry;
}

ShellAndRemovals shell_and_removals(const InstallRequest& request, const InstallPlan& plan) {
    ShellAndRemovals made;
    made.applied = applied_layout(request, plan.working);
    const bool files_changed = !plan.changes.writes.empty() || !plan.changes.removes.empty() ||
                               plan.resumes_stopped_plan || plan.rewrites_shell;
    made.shell =
        plan_windows_layout(plan.stored_applied, made.applied, request.answer.slug, files_changed);
    made.removes = files_to_remove(request, plan, made.applied, made.shell);
    return made;
}

std::optional<model::Applied> applied_layout(const InstallRequest& request,
                                             const Manifest& working) {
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

Result<ContentKey> decode_content_key(std::string_view text) {
    auto invalid = [] { return fail("bad_build", "invalid content key"); };
    if (text.size() != 44 || text[43] != '=' || text[42] == '=')
        return invalid();
    unsigned char out[33] = {};
    if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33)
        return invalid();
    ContentKey key;
    std::copy_n(out, key.size(), key.begin());
    // Only the canonical text of these 32 bytes: no stray bits in the last character.
    unsigned char again[45] = {};
    EVP_EncodeBlock(again, key.data(), static_cast<int>(key.size()));
    if (std::string_view(reinterpret_cast<const char*>(again), 44) != text)
        return invalid();
    return key;
}

PresentFiles::PresentFiles(std::span<const FileEntry> intact, std::vector<std::uint32_t> positions)
    : intact_(intact), by_path_(std::move(positions)) {
    // Stable: of equal paths the first in the list comes first, as a map filled in order keeps.
    std::stable_sort(by_path_.begin(), by_path_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return intact_[a].path < intact_[b].path;
    });
}

const FileEntry* PresentFiles::find(std::string_view path) const {
    auto at = std::lower_bound(
        by_path_.begin(), by_path_.end(), path,
        [&](std::uint32_t i, std::string_view wanted) { return intact_[i].path < wanted; });
    if (at == by_path_.end() || intact_[*at].path != path)
        return nullptr;
    return &intact_[*at];
}

ChunkSources::ChunkSources(std::span<const FileEntry> intact,
                           std::span<const std::uint32_t> present_positions)
    : intact_(intact) {
    std::size_t chunks = 0;
    for (std::uint32_t file : present_positions) chunks += intact_[file].chunks.size();
    LT_CHECK(chunks < UINT32_MAX, "installed files hold fewer than 2^32 chunks");
    by_id_.reserve(chunks);
    for (std::uint32_t file : present_positions)
        for (std::uint32_t chunk = 0; chunk < intact_[file].chunks.size(); ++chunk)
            by_id_.push_back({head_of(intact_[file].chunks[chunk].id), file, chunk});
    std::stable_sort(by_id_.begin(), by_id_.end(), [&](const Place& a, const Place& b) {
        return a.head != b.head ? a.head < b.head : id_of(a) < id_of(b);
    });
}

std::uint64_t ChunkSources::head_of(std::string_view id) {
    // Big-endian, a short id padded with zeros: the heads' order is the texts' where they differ.
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i)
        head = head << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
    return head;
}

std::optional<ReuseSource> ChunkSources::find(std::string_view chunk_id) const {
    const std::uint64_t head = head_of(chunk_id);
    auto at = std::lower_bound(
        by_id_.begin(), by_id_.end(), chunk_id, [&](const Place& place, std::string_view wanted) {
            return place.head != head ? place.head < head : id_of(place) < wanted;
        });
    if (at == by_id_.end() || at->head != head || id_of(*at) != chunk_id)
        return std::nullopt;
    const FileEntry& file = intact_[at->file];
    return ReuseSource{&file, &file.chunks[at->chunk]};
}

Result<FileChanges> plan_file_changes(std::span<const FileEntry> targets,
                                      std::span<const FileEntry> intact,
                                      const std::set<std::string>& repair,
                                      const InstallLocations& locations, std::stop_token stop) {
    LT_CHECK(intact.size() < UINT32_MAX, "fewer than 2^32 files are installed");
    FileChanges changes;
    // The entries themselves stay in the intact list: a large product's are never copied.
    std::vector<std::uint32_t> present;
    for (std::uint32_t i = 0; i < intact.size(); ++i) {
        LT_TRY(check_stop(stop));
        const FileEntry& entry = intact[i];
        if (repair.contains(entry.path))
            continue;
        auto path = install_path(locations, entry.path);
        if (!path)
            continue;
        // A folder of the same length is no installed file (links are followed, as the
        // placement would replace a link to a file).
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != entry.size)
            continue;
        present.push_back(i);
    }
    changes.reuse = ChunkSources(intact, present);
    changes.present = PresentFiles(intact, std::move(present));
    LT_TRY(check_stop(stop));
    const FileIndex target_paths(targets);
    for (const FileEntry& entry : intact) {
        LT_TRY(check_stop(stop));
        if (!target_paths.find(targets, entry.path))
            changes.removes.push_back(entry.path);
    }
    std::unordered_set<std::string_view> needed_ids;
    for (const FileEntry& entry : targets) {
        LT_TRY(check_stop(stop));
        const FileEntry* found = changes.present.find(entry.path);
        if (found && found->hash == entry.hash && found->executable == entry.executable)
            continue;
        changes.writes.push_back(entry.path);
        for (const auto& chunk : entry.chunks) {
            if (changes.reuse.contains(chunk.id) || !needed_ids.insert(chunk.id).second)
                continue;
            changes.needed.push_back(chunk);
        }
    }
    return changes;
}

Result<void> check_disk_space(std::span<const SpaceFigure> figures,
                              const FreeSpaceSource& volumes) {
    // One question per folder, then one sum per volume.
    std::map<fs::path, std::uint64_t> by_folder;
    for (const SpaceFigure& figure : figures) by_folder[figure.folder] += figure.bytes;
    struct Volume {
        std::uint64_t needed = 0;
        std::uint64_t available = 0;
        // The folder that needs most of it, to name the disk by.
        const fs::path* named = nullptr;
        std::uint64_t named_needs = 0;
    };
    std::map<dev_t, Volume> by_volume;
    for (const auto& [folder, bytes] : by_folder) {
        std::optional<platform::VolumeSpace> space = volumes(folder);
        if (!space)
            continue;
        Volume& volume = by_volume[space->device];
        volume.needed += bytes;
        volume.available = space->available;
        if (!volume.named || bytes > volume.named_needs) {
            volume.named = &folder;
            volume.named_needs = bytes;
        }
    }
    std::uint64_t short_by = 0;
    std::vector<std::string> short_in;
    for (const auto& [device, volume] : by_volume)
        if (volume.needed > volume.available) {
            short_by += volume.needed - volume.available;
            short_in.push_back(volume.named->string());
        }
    if (short_by == 0)
        return {};
    std::string more;
    if (short_by >= 100'000'000) {
        more = fmt::format("{:.1f} GB", static_cast<double>(short_by) / 1e9);
    } else {
        // Rounded up, so that a shortfall of a few bytes never reads as nothing.
        std::uint64_t tenths = (short_by + 99'999) / 100'000;
        more = fmt::format("{}.{} MB", tenths / 10, tenths % 10);
    }
    return fail("disk_full", fmt::format("Not enough space in {}: needs {} more",
                                         fmt::join(short_in, " and "), more));
}

std::string install_summary_line(std::string_view slug, std::size_t files_to_write,
                                 std::size_t paths_to_remove, std::size_t chunks_to_download,
                                 std::uint64_t bytes_to_download, std::uint64_t bytes_needed) {
    return fmt::format(
        "{}: {} files to write, {} to remove; {} chunks ({}) to download, {} "
        "already cached or reused",
        slug, files_to_write, paths_to_remove, chunks_to_download,
        logging::format_size(bytes_to_download),
        logging::format_size(bytes_needed - bytes_to_download));
}

Result<Manifest> check_build(const model::Install& answer, const std::set<InstallTarget>& targets,
                             const InstallLocations& locations, std::stop_token stop,
                             Manifest* give) {
    LT_CHECK(give == nullptr || give == &answer.manifest, "only the answer's own manifest");
    LT_TRY(validate_manifest(answer.manifest, stop));
    if (!arch_supported(host_arch, answer.archs))
        return fail("unsupported_arch", incompatible_reason(answer.archs, answer.platform));
    for (const FileEntry& entry : answer.manifest.files) {
        LT_TRY(check_stop(stop));
        if (!target_of_path(entry.path) || entry.path.find('/') == std::string::npos)
            return fail("bad_build", entry.path +
                                         " isn't under Applications/, VST3/, Components/, CLAP/ "
                                         "or Support/");
        // The helper places nothing larger: refused now, not once it is downloaded.
        if (entry.size > helper::max_placed_size)
            return fail("bad_build", entry.path + " is too large");
    }
    // Texts of the layout become paths and shortcut files: refuse unsafe ones before anything
    // is fetched.
    if (locations.layout) {
        LT_TRY(check_layout_paths(*locations.layout));
        LT_TRY(check_layout_operations(*locations.layout, answer.slug, answer.version));
    }
    if (answer.launch_path && !is_safe_relative_path(*answer.launch_path))
        return fail(unsafe_path_error(*answer.launch_path));

    std::size_t chosen = 0;
    for (const FileEntry& entry : answer.manifest.files) {
        LT_TRY(check_stop(stop));
        if (!targets.contains(*target_of_path(entry.path)))
            continue;
        LT_TRY(install_path(locations, entry.path));
        ++chosen;
    }
    if (chosen == 0)
        return fail("nothing_selected",
                    "Choose at least one format of " + answer.name + " to install.");
    // Every check is done: nothing below fails, so a manifest handed over is never left
    // half taken by an error or a pause. A copy is no such thing: it may stop at a pause.
    Manifest working{answer.manifest.format, {}};
    if (give && chosen == give->files.size()) {
        working.files = std::exchange(give->files, {});
        return working;
    }
    working.files.reserve(chosen);
    for (std::size_t i = 0; i < answer.manifest.files.size(); ++i) {
        if (!give)
            LT_TRY(check_stop(stop));
        const FileEntry& entry = answer.manifest.files[i];
        if (!targets.contains(*target_of_path(entry.path)))
            continue;
        if (give)
            working.files.push_back(std::move(give->files[i]));
        else
            working.files.push_back(entry);
    }
    if (give)
        give->files = {};
    return working;
}

namespace {

// A plan names each staged file by its full path, in UTF-8 (build paths are by the path rule),
// with no control character and of a bounded length, as the helper takes it: refused here,
// before anything is fetched.
Result<void> check_staged_paths(const fs::path& staging_folder, const Manifest& working,
                                std::string_view name, std::stop_token stop) {
    const std::string& staging = staging_folder.native();
    if (!is_valid_utf8(staging))
        return fail("io", lossy_utf8_per_byte(staging) + " isn't valid UTF-8");
    if (has_control(staging))
        return fail("io", staging + " holds a control character");
    std::size_t longest = 0;
    for (const FileEntry& entry : working.files) {
        LT_TRY(check_stop(stop));
        longest = std::max(longest, entry.path.size());
    }
    if (staging.size() + 1 + longest > helper::max_source_length)
        return fail("io", fmt::format("{} is too deep a folder for the files of {} (their "
                                      "staged copies' paths would be longer than {} bytes)",
                                      staging, name, helper::max_source_length));
    return {};
}

// An application placed where programs may not run (a home mounted noexec) could never start:
// refused before anything is fetched, saying why.
Result<void> check_program_can_run(const InstallRequest& request) {
    const std::optional<std::string>& launch = request.answer.launch_path;
    if (!launch)
        return {};
    Result<fs::path> program = install_path(request.locations, *launch);
    if (!program)
        return {};  // the build's check says what is wrong with it
    if (auto why = platform::programs_refused_in(program->parent_path()))
        return fail("io",
                    fmt::format("{} can't be installed there: {}", request.answer.name, *why));
    return {};
}

// The build checked and made the plan's working manifest, and the product folder made with its
// chunk cache: planning's one write, which the steps after it write to. Flushed into their
// parents: the product's records and intent go in there.
Result<void> start_plan(const InstallRequest& request, InstallPlan& plan) {
    const model::Install& answer = request.answer;
    LT_ASSIGN_OR_RETURN(plan.working, check_build(answer, request.targets, request.locations,
                                                  request.stop, request.give_manifest));
    LT_ASSIGN_OR_RETURN(plan.key, decode_content_key(answer.depot_key));
    plan.working_index = FileIndex(plan.working.files);
    LT_TRY(check_stop(request.stop));

    plan.cache = request.product_dir / "cache";
    plan.staging = request.product_dir / "staging";
    LT_TRY(check_staged_paths(plan.staging, plan.working, answer.name, request.stop));
    LT_TRY(check_program_can_run(request));
    if (auto made = make_folders_durably(plan.cache); !made)
        return fail("io", fmt::format("can't make the download folder {}: {}", plan.cache.native(),
                                      made.error().message));
    return {};
}

// The files to write whatever is on disk: those asked for, and what the last verify found
// damaged, which stays so until an install puts it right, whatever the job (a file of the
// right length is no intact file then).
std::set<std::string> files_to_repair(const InstallRequest& request, InstallPlan& plan) {
    std::set<std::string> repair = request.repair;
    if (std::optional<model::Damaged> damaged = read_damaged(request.product_dir)) {
        repair.insert(std::make_move_iterator(damaged->files.begin()),
                      std::make_move_iterator(damaged->files.end()));
        plan.rewrites_shell = damaged->shell;
    }
    return repair;
}

// Preserved files are the user's: never compared, never removed.
Result<void> drop_preserved(std::vector<FileEntry>& intact, const InstallRequest& request,
                            const model::WindowsInstall* old_layout) {
    const InstallLocations& locations = request.locations;
    const model::WindowsInstall* new_layout = locations.layout ? &*locations.layout : nullptr;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < intact.size(); ++i) {
        LT_TRY(check_stop(request.stop));
        const FileEntry& entry = intact[i];
        if (is_preserved(new_layout, entry.path) || is_preserved(old_layout, entry.path))
            continue;
        LT_TRY(install_path(locations, entry.path));
        if (kept != i)
            intact[kept] = std::move(intact[i]);
        ++kept;
    }
    intact.resize(kept);
    return {};
}

// The chunks to fetch (those needed that the cache doesn't have) and the plan's byte counts.
Result<void> count_transfers(InstallPlan& plan, const std::stop_token& stop) {
    const FileChanges& changes = plan.changes;
    for (const auto& chunk : changes.needed) {
        LT_TRY(check_stop(stop));
        if (chunk_not_cached(plan.cache, chunk))
            plan.to_download.push_back(chunk);
    }
    plan.bytes_to_download = total_chunk_size(plan.to_download);
    plan.bytes_needed = total_chunk_size(changes.needed);
    for (const auto& path : changes.writes) {
        LT_TRY(check_stop(stop));
        plan.bytes_to_write += plan.working_entry(path).size;
    }
    return {};
}

}  // namespace

Result<InstallPlan> plan_install(const InstallRequest& request) {
    const model::Install& answer = request.answer;
    const InstallLocations& locations = request.locations;

    request.reporter->phase(model::JobPhase::preparing, 0);
    InstallPlan plan;
    LT_TRY(start_plan(request, plan));
    const Manifest& working = plan.working;

    plan.stored_applied = read_applied(request.product_dir);
    std::optional<Manifest> stored = read_stored_manifest(request.product_dir);
    const model::WindowsInstall* old_layout =
        plan.stored_applied ? &plan.stored_applied->layout : nullptr;

    LT_TRY(keep_application_base(request, stored, old_layout));
    LT_ASSIGN_OR_RETURN(std::optional<std::vector<FileEntry>> fewer,
                        files_to_place(working, locations, request.stop));
    const std::span<const FileEntry> target_files =
        fewer ? std::span<const FileEntry>(*fewer) : std::span<const FileEntry>(working.files);

    const std::optional<model::PendingChange> pending = read_pending(request.product_dir);
    plan.resumes_stopped_plan = pending.has_value();
    // Whether the helper lists the machine-wide files as the records have them: then only the
    // files new to them are named to it.
    if (request.applier && !locations.install_root)
        plan.record_generation = request.applier->record_generation();
    const bool listed_by_records = stored && !pending && request.applier &&
                                   !locations.install_root &&
                                   listed_by_helper(request.product_dir, plan.record_generation);
    const std::set<std::string> repair = files_to_repair(request, plan);
    // The paths the product's records list: only a file other installs list asks for them.
    std::set<std::string> own;
    if (!request.claimed.empty()) {
        LT_ASSIGN_OR_RETURN(own, listed_paths(stored, request.stop));
    }
    std::unordered_set<std::string_view> found;
    LT_ASSIGN_OR_RETURN(std::vector<FileEntry> intact,
                        installed_intact(request, target_files, std::move(stored), pending, found));
    LT_TRY(drop_preserved(intact, request, old_layout));
    std::set<std::string> moved;
    LT_TRY(take_moved_content(request, plan, intact, moved));

    // Kept with the plan: what it found present refers to these entries.
    plan.intact = std::move(intact);
    LT_ASSIGN_OR_RETURN(plan.changes, plan_file_changes(target_files, plan.intact, repair,
                                                        locations, request.stop));
    const FileChanges& changes = plan.changes;
    LT_ASSIGN_OR_RETURN(
        plan.kept, files_to_keep(request, target_files, changes, listed_by_records, found, moved));
    plan.lists_all_kept = !listed_by_records;
    if (request.applier)
        LT_TRY(check_run_limits(request, plan));
    LT_TRY(check_shared_writes(answer.name, working, changes.writes, own, locations,
                               request.claimed, request.stop));
    drop_shared_removes(plan.changes.removes, locations, request.claimed);

    LT_TRY(count_transfers(plan, request.stop));
    LT_TRY(check_space(request, plan));

    LT_LOG_INFO(
        log_target, "{}",
        install_summary_line(answer.slug, changes.writes.size(), changes.removes.size(),
                             plan.to_download.size(), plan.bytes_to_download, plan.bytes_needed));
    return plan;
}

}  // namespace lt::engine
