#include "client/engine/shared_files.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "client/engine/installed_verify.h"
#include "client/engine/manifest.h"
#include "client/engine/stored_records.h"
#include "helper/installs_record.h"

namespace lt::engine {

namespace fs = std::filesystem;

void add_other_accounts(ClaimedFiles& claimed, const InstallLocations& locations) {
    if (locations.install_root || !locations.known_folders)
        return;
    const fs::path folder = helper::installs_folder(locations.known_folders->program_data);
    for (const auto& [uid, installs] : helper::read_accounts(folder)) {
        if (uid == ::getuid())
            continue;
        for (const auto& [path, hash] : installs.files) {
            ClaimedFile& file = claimed[fs::path(path)];
            if (file.other_account.empty())
                file.other_account = helper::account_install_name(uid);
            file.account_hashes.insert(hash);
        }
    }
}

AccountFiles this_account_files(const InstallLocations& locations) {
    AccountFiles files;
    if (locations.install_root || !locations.known_folders)
        return files;
    auto accounts =
        helper::read_accounts(helper::installs_folder(locations.known_folders->program_data));
    if (auto own = accounts.find(::getuid()); own != accounts.end())
        for (auto& [path, hash] : own->second.files) files.emplace(path, std::move(hash));
    return files;
}

void unpresume_unrecorded(std::vector<model::FileEntry>& intact,
                          std::span<const model::FileEntry> targets,
                          const InstallLocations& locations, const ClaimedFiles& claimed,
                          const AccountFiles& recorded) {
    std::set<std::string_view> target_paths;
    for (const model::FileEntry& entry : targets) target_paths.insert(entry.path);
    std::erase_if(intact, [&](const model::FileEntry& entry) {
        if (!target_paths.contains(entry.path))
            return false;
        auto full = install_path(locations, entry.path);
        auto claim = full ? claimed.find(*full) : claimed.end();
        if (claim == claimed.end() || claim->second.account_hashes.empty())
            return false;
        auto listed = recorded.find(*full);
        return listed == recorded.end() || listed->second != entry.hash;
    });
}

Result<void> check_shared_writes(std::string_view name, const model::Manifest& working,
                                 std::span<const std::string> writes,
                                 const std::set<std::string>& own,
                                 const InstallLocations& locations, const ClaimedFiles& claimed) {
    if (claimed.empty())
        return {};
    std::optional<FileIndex> index;  // made once, at the first shared file
    for (const std::string& path : writes) {
        auto full = install_path(locations, path);
        auto claim = full ? claimed.find(*full) : claimed.end();
        if (claim == claimed.end())
            continue;
        if (!index)
            index.emplace(working.files);
        const std::string& hash = index->find(working.files, path)->hash;
        const ClaimedFile& file = claim->second;
        const bool other_accounts_differ =
            std::any_of(file.account_hashes.begin(), file.account_hashes.end(),
                        [&](const std::string& theirs) { return theirs != hash; });
        const bool products_differ =
            !file.hashes.empty() && !file.hashes.contains(hash) && !own.contains(path);
        if (other_accounts_differ || products_differ)
            return fail("bad_build",
                        fmt::format("{} can't install {}: {} has another file there.", name, path,
                                    products_differ ? file.product : file.other_account));
    }
    return {};
}

void drop_shared_removes(std::vector<std::string>& removes, const InstallLocations& locations,
                         const ClaimedFiles& claimed) {
    std::erase_if(removes, [&](const std::string& path) {
        auto full = install_path(locations, path);
        auto claim = full ? claimed.find(*full) : claimed.end();
        return claim != claimed.end() && !claim->second.hashes.empty();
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

}  // namespace lt::engine
