#include "client/engine/shared_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "client/engine/installed_verify.h"
#include "client/engine/job_control.h"
#include "client/engine/manifest.h"
#include "client/engine/stored_records.h"

namespace lt::engine {

namespace fs = std::filesystem;

Result<void> check_shared_writes(std::string_view name, const model::Manifest& working,
                                 std::span<const std::string> writes,
                                 const std::set<std::string>& own,
                                 const InstallLocations& locations, const ClaimedFiles& claimed,
                                 std::stop_token stop) {
    if (claimed.empty())
        return {};
    std::optional<FileIndex> index;  // made once, at the first shared file
    for (const std::string& path : writes) {
        LT_TRY(check_stop(stop));
        auto full = install_path(locations, path);
        auto claim = full ? claimed.find(*full) : claimed.end();
        if (claim == claimed.end())
            continue;
        if (!index)
            index.emplace(working.files);
        const std::string& hash = index->find(working.files, path)->hash;
        const ClaimedFile& file = claim->second;
        if (!file.hashes.empty() && !file.hashes.contains(hash) && !own.contains(path))
            return fail("bad_build", fmt::format("{} can't install {}: {} has another file there.",
                                                 name, path, file.product));
    }
    return {};
}

void drop_shared_removes(std::vector<std::string>& removes, const InstallLocations& locations,
                         const ClaimedFiles& claimed) {
    std::erase_if(removes, [&](const std::string& path) {
        auto full = install_path(locations, path);
        return full && claimed.contains(*full);
    });
}

std::vector<std::string> follow_shared_records(const model::Manifest& working,
                                               std::span<const std::string> placed,
                                               const InstallLocations& locations,
                                               const ClaimedFiles& claimed) {
    // Each product's manifest is rewritten once, with every file of it that moved.
    std::map<fs::path, std::map<std::string, const model::FileEntry*>> moved;
    if (claimed.empty())
        return {};
    std::optional<FileIndex> index;  // made once, at the first shared file
    for (const std::string& path : placed) {
        auto full = install_path(locations, path);
        auto claim = full ? claimed.find(*full) : claimed.end();
        if (claim == claimed.end())
            continue;
        if (!index)
            index.emplace(working.files);
        const model::FileEntry* entry = index->find(working.files, path);
        if (!entry)
            continue;
        for (const SharedRecord& record : claim->second.records)
            if (record.hash != entry->hash)
                moved[record.product_dir][record.path] = entry;
    }
    std::vector<std::string> failed;
    for (const auto& [product_dir, entries] : moved) {
        std::optional<model::Manifest> manifest = read_stored_manifest(product_dir);
        if (!manifest)
            continue;  // uninstalled meanwhile, or no record to follow
        for (model::FileEntry& file : manifest->files) {
            auto now = entries.find(file.path);
            if (now == entries.end())
                continue;
            std::string own_path = std::move(file.path);
            file = *now->second;
            file.path = std::move(own_path);
        }
        if (auto written = write_stored_manifest(product_dir, *manifest); !written)
            failed.push_back(product_dir.filename().string() + ": " + written.error().message);
    }
    return failed;
}

Result<std::set<std::string>> accept_shared_content(const fs::path& product_dir,
                                                    std::set<std::string> damaged,
                                                    const InstallLocations& locations,
                                                    const ClaimedFiles& claimed) {
    std::optional<model::Manifest> manifest = read_stored_manifest(product_dir);
    if (!manifest)
        return damaged;
    bool followed = false;
    for (model::FileEntry& file : manifest->files) {
        if (!damaged.contains(file.path))
            continue;
        auto full = install_path(locations, file.path);
        auto claim = full ? claimed.find(*full) : claimed.end();
        if (claim == claimed.end())
            continue;
        for (const SharedRecord& record : claim->second.records) {
            auto theirs = read_stored_manifest(record.product_dir);
            const model::FileEntry* entry =
                theirs ? find_file_entry(*theirs, record.path) : nullptr;
            if (!entry || entry->hash == file.hash || !file_is_intact(*full, *entry))
                continue;
            damaged.erase(file.path);
            std::string own_path = std::move(file.path);
            file = *entry;
            file.path = std::move(own_path);
            followed = true;
            break;
        }
    }
    if (followed)
        LT_TRY(write_stored_manifest(product_dir, *manifest));
    return damaged;
}

Result<std::set<std::string>> accept_moved_content(
    const fs::path& product_dir, std::set<std::string> damaged, const InstallLocations& locations,
    const model::Manifest& build, const std::function<bool(std::string_view)>& machine_wide,
    std::stop_token stop) {
    std::vector<std::string> candidates;
    for (const std::string& path : damaged) {
        LT_TRY(check_stop(stop));
        if (machine_wide(path))
            candidates.push_back(path);
    }
    if (candidates.empty())
        return damaged;
    std::optional<model::Manifest> manifest = read_stored_manifest(product_dir);
    if (!manifest)
        return damaged;
    const FileIndex in_build(build.files);
    const FileIndex in_records(manifest->files);
    bool followed = false;
    for (const std::string& path : candidates) {
        LT_TRY(check_stop(stop));
        const model::FileEntry* now = in_build.find(build.files, path);
        const model::FileEntry* listed = in_records.find(manifest->files, path);
        auto full = install_path(locations, path);
        if (!now || !listed || !full || !file_is_intact(*full, *now))
            continue;
        manifest->files[static_cast<std::size_t>(listed - manifest->files.data())] = *now;
        damaged.erase(path);
        followed = true;
    }
    if (followed)
        LT_TRY(write_stored_manifest(product_dir, *manifest));
    return damaged;
}

}  // namespace lt::engine
