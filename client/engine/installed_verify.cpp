/*
 * Answers disk questions about a product's installed files: whether an entry resolves to a plain
 * file of its size, whether its BLAKE3 matches, which targets have anything on disk, and whether a
 * chunk is cached. find_intact_files and verify_installed_files first filter entries with cheap
 * stat calls and report the phase total. They then hand the remaining files to check_intact, which
 * hashes them on several threads; their callbacks record each outcome and advance the reporter. A
 * stop during hashing makes both fail instead of returning a partial answer.
 */
#include "client/engine/installed_verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "client/engine/intact_check.h"
#include "client/engine/manifest.h"
#include "client/engine/stored_records.h"
#include "client/engine/targets.h"
#include "client/engine/winlayout.h"
#include "core/check.h"
#include "core/fs.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a plain file counts as that file; a folder, a pipe or a failed
// stat gives false and leaves *size untouched.
bool is_regular_file(const fs::path& path, std::uint64_t* size = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (size)
        *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Where an entry is installed; nothing (which no check finds intact) for a path that doesn't
// resolve, which callers have refused before.
fs::path resolved_path(const InstallLocations& locations, const model::FileEntry& entry) {
    auto path = install_path(locations, entry.path);
    return path ? std::move(*path) : fs::path();
}

}  // namespace

bool file_is_intact(const fs::path& path, const model::FileEntry& entry) {
    std::uint64_t size = 0;
    if (!is_regular_file(path, &size) || size != entry.size)
        return false;
    auto digest = hash_file(path);
    return digest && *digest == entry.hash;
}

bool file_present_with_size(const InstallLocations& locations, const model::FileEntry& entry) {
    auto path = install_path(locations, entry.path);
    std::uint64_t size = 0;
    return path && is_regular_file(*path, &size) && size == entry.size;
}

bool any_file_on_disk(const InstallLocations& locations, std::span<const model::FileEntry> files) {
    return std::any_of(files.begin(), files.end(), [&](const model::FileEntry& entry) {
        auto path = install_path(locations, entry.path);
        // Anything at the path counts here, a folder included, not only a file of the entry's
        // size.
        return path && exists_no_follow(*path);
    });
}

std::vector<model::InstallTarget> targets_on_disk(const InstallLocations& locations,
                                                  std::span<const model::FileEntry> files) {
    std::set<model::InstallTarget> found;
    for (const auto& entry : files) {
        auto target = target_of_path(entry.path);
        // Once a target is found its later entries are not looked at, so a found target costs no
        // further disk lookups.
        if (!target || found.contains(*target))
            continue;
        auto path = install_path(locations, entry.path);
        if (path && exists_no_follow(*path))
            found.insert(*target);
    }
    std::vector<model::InstallTarget> ordered;
    // The result follows all_targets, not the order of files: entries listed CLAP before VST3
    // still give vst3, clap.
    for (auto target : all_targets)
        if (found.contains(target))
            ordered.push_back(target);
    return ordered;
}

bool chunk_not_cached(const fs::path& cache_dir, const model::ChunkRef& chunk) {
    struct stat st {};
    // Any failed stat counts as not cached, and anything at the path, even a folder, counts as
    // cached.
    return ::stat((cache_dir / chunk.id).c_str(), &st) != 0;
}

Result<std::vector<const model::FileEntry*>> find_intact_files(
    const InstallLocations& locations, std::span<const model::FileEntry* const> files,
    ProgressReporter& reporter, std::stop_token stop) {
    std::vector<const model::FileEntry*> candidates;
    std::uint64_t total = 0;
    for (const model::FileEntry* entry : files) {
        LT_TRY(check_stop(stop));
        // A cheap stat pass comes first: only files already of the right size are hashed, and only
        // their sizes make up the phase total.
        if (file_present_with_size(locations, *entry)) {
            LT_TRY(install_path(locations, entry->path));
            candidates.push_back(entry);
            total += entry->size;
        }
    }
    reporter.phase(model::JobPhase::verifying, total);
    // char rather than bool, because the callback writes distinct elements from several threads,
    // and vector<bool> would pack them into shared bytes.
    std::vector<char> intact(candidates.size(), 0);
    const bool all = check_intact(
        candidates.size(), [&](std::size_t i) -> const model::FileEntry& { return *candidates[i]; },
        [&](std::size_t i) { return resolved_path(locations, *candidates[i]); },
        [&](std::size_t i, bool ok) {
            intact[i] = ok ? 1 : 0;
            reporter.progress(candidates[i]->size);
        },
        stop);
    // false means the stop left some candidate unchecked, so the partial result is dropped.
    if (!all)
        return fail(paused_error());
    // Gathered by candidate index, so the result keeps the input order though callbacks arrive in
    // any order.
    std::vector<const model::FileEntry*> found;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (intact[i] != 0)
            found.push_back(candidates[i]);
    return found;
}

Result<std::set<std::string>> verify_installed_files(const InstallLocations& locations,
                                                     const fs::path& product_dir,
                                                     ProgressReporter& reporter,
                                                     std::stop_token stop, std::size_t* checked) {
    std::set<std::string> damaged;
    if (checked != nullptr)
        *checked = 0;
    auto manifest = read_stored_manifest(product_dir);
    if (!manifest)
        return damaged;
    // Without a readable layout nothing counts as preserved, and every file is hashed.
    auto applied = read_applied(product_dir);
    // The files to hash, by position: their paths are made as each is hashed, not held.
    std::vector<std::uint32_t> checks;
    LT_CHECK(manifest->files.size() < UINT32_MAX, "a manifest holds fewer than 2^32 files");
    std::uint64_t skipped = 0;
    for (std::uint32_t i = 0; i < manifest->files.size(); ++i) {
        const model::FileEntry& entry = manifest->files[i];
        if (applied && is_preserved(&applied->layout, entry.path)) {
            skipped += entry.size;
            continue;
        }
        // An entry that does not resolve fails the whole verify before any hashing starts.
        LT_TRY(install_path(locations, entry.path));
        checks.push_back(i);
    }
    // The total covers every file, preserved ones too. For example, sizes 10, 20 and 30 with the
    // 20 preserved give a total of 60, with 20 reported at once and then 10 and 30 as each is
    // hashed; checked ends as 2.
    reporter.phase(model::JobPhase::verifying, total_file_size(manifest->files));
    // With an empty manifest the stop is not looked at, so an empty set comes back even after a
    // stop.
    if (!manifest->files.empty())
        LT_TRY(check_stop(stop));
    if (skipped > 0)
        reporter.progress(skipped);
    const std::vector<model::FileEntry>& files = manifest->files;
    std::mutex mutex;
    const bool all = check_intact(
        checks.size(), [&](std::size_t i) -> const model::FileEntry& { return files[checks[i]]; },
        [&](std::size_t i) { return resolved_path(locations, files[checks[i]]); },
        [&](std::size_t i, bool ok) {
            if (!ok) {
                // The callback runs on the hashing threads, so inserts into the set are
                // serialised.
                std::scoped_lock lock(mutex);
                damaged.insert(files[checks[i]].path);
            }
            reporter.progress(files[checks[i]].size);
        },
        stop);
    if (!all)
        return fail("cancelled", "paused");
    if (checked != nullptr)
        *checked = checks.size();
    return damaged;
}

}  // namespace lt::engine
