/*
 * Keeps an index of the files this account's other products list, keyed by full install path, and
 * uses it to keep every product's records in step when one product changes such a file.
 * index_claimed_files reads each other product's stored records and any pending intent into that
 * index; find_claim turns a build path of this product into its entry. Before fetching,
 * check_shared_writes refuses foreign content over a shared file and drop_shared_removes spares
 * shared files from removal. After placement, follow_shared_records rewrites the other products'
 * manifests, writing each product's followed.json before its manifest. Verify calls
 * followed_content_unlisted, accept_moved_content and held_as_in_build, which read that same
 * followed.json and manifest.
 */
#include "client/engine/shared_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "client/engine/installed_verify.h"
#include "client/engine/job_control.h"
#include "client/engine/manifest.h"
#include "client/engine/stored_records.h"
#include "helper/shared_file_refusal.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

// A record's entry takes the content another record gives the file, under its own build path.
void take_content_of(model::FileEntry& own, const model::FileEntry& theirs) {
    // The path is moved out before the whole entry is overwritten and moved back after, so every
    // field except the path comes from `theirs`.
    std::string own_path = std::move(own.path);
    own = theirs;
    own.path = std::move(own_path);
}

// Whether a record of the other products gives the file this content.
bool holds(const ClaimedFile& file, std::string_view hash) {
    // A linear search: the list nearly always holds one hash.
    return std::find(file.hashes.begin(), file.hashes.end(), hash) != file.hashes.end();
}

}  // namespace

ClaimedFiles index_claimed_files(std::span<const OtherProduct> others) {
    // What the index keeps of each file of a product's records, until the records are known to
    // check: a large build's manifest is never held whole.
    class Records final : public StoredFiles {
    public:
        // Only paths, hashes and sizes are kept; product_dir is left empty here and set later only
        // for records whose file is claimed.
        void expect(std::size_t files_at_most) override { files.reserve(files_at_most); }
        void take(model::FileEntry&& file) override {
            files.push_back({{}, std::move(file.path), std::move(file.hash), file.size});
        }
        std::string_view path(std::uint32_t i) const override { return files[i].path; }
        void clear() override { files.clear(); }
        std::vector<SharedRecord> files;
    };
    ClaimedFiles claimed;
    for (const OtherProduct& other : others) {
        // Stays empty when an installed product has no pending.json; it is then read at the end of
        // the installed branch.
        std::optional<model::PendingChange> pending;
        std::string name = other.name;
        std::optional<InstallLocations> intended;
        if (other.intent_only) {
            // An intent-only product's files come from its pending manifest alone, placed under
            // the layout that pending.json says was applied, if any.
            pending = read_pending(other.product_dir);
            // An uninstall's intent of a product no longer recorded claims nothing.
            if (!pending || pending->action != model::PendingAction::install)
                continue;
            // The name falls back to the recorded name in the intent, then to the product folder's
            // name.
            if (name.empty())
                name =
                    pending->record ? pending->record->name : other.product_dir.filename().string();
            intended = install_locations_for(
                other.locations,
                pending->applied ? std::optional(pending->applied->layout) : std::nullopt,
                other.locations.desktop_shortcut);
        }
        const InstallLocations& locations = intended ? *intended : other.locations;
        // Returns null when install_path can't place the path, so such files are never claimed.
        // The first product to claim a full path gives the entry its name, and each distinct hash
        // is added once.
        auto claim = [&](std::string_view path, const std::string& hash) -> ClaimedFile* {
            auto full = install_path(locations, path);
            if (!full)
                return nullptr;
            // A product's files come in the order of their paths, most often that of their
            // places too: each goes in at the end without a search from the top.
            ClaimedFile& file = claimed.try_emplace(claimed.end(), full->native())->second;
            if (file.product.empty())
                file.product = name;
            if (std::find(file.hashes.begin(), file.hashes.end(), hash) == file.hashes.end())
                file.hashes.push_back(hash);
            return &file;
        };
        if (!other.intent_only) {
            // When the stored files can't be read, no records are claimed, but the pending intent
            // below is still read.
            if (Records stored; read_stored_files(other.product_dir, stored)) {
                const std::map<std::string, std::string> builds = read_followed(other.product_dir);
                // One shared string for all of this product's records instead of a copy in each.
                const auto product_dir =
                    std::make_shared<const std::string>(other.product_dir.native());
                for (SharedRecord& record : stored.files) {
                    if (ClaimedFile* file = claim(record.path, record.hash)) {
                        record.product_dir = product_dir;
                        // `build` is set only when followed.json gives a content other than the
                        // record's own, so an empty `build` means the record holds its build's
                        // content.
                        if (auto build = builds.find(record.path);
                            build != builds.end() && build->second != record.hash)
                            record.build = build->second;
                        file->records.push_back(std::move(record));
                    }
                }
            }
            // An installed product with a plan under way also claims the plan's files, marked as
            // intended.
            pending = read_pending(other.product_dir);
        }
        if (pending)
            for (const auto& entry : pending->manifest.files)
                if (ClaimedFile* file = claim(entry.path, entry.hash))
                    file->intended = true;
    }
    return claimed;
}

const ClaimedFile* find_claim(const ClaimedFiles& claimed, const InstallLocations& locations,
                              std::string_view build_path) {
    // An empty index answers before any path is built.
    if (claimed.empty())
        return nullptr;
    auto full = install_path(locations, build_path);
    auto claim = full ? claimed.find(full->native()) : claimed.end();
    return claim == claimed.end() ? nullptr : &claim->second;
}

bool puts_back_their_builds(const ClaimedFile& file, std::string_view hash) {
    // False for a file an intent lists, or one claimed only by intents (no records). Example:
    // records A (hash X) and B (hash Y, build X); writing X gives true, writing Y gives false.
    return !file.intended && !file.records.empty() &&
           std::all_of(file.records.begin(), file.records.end(), [&](const SharedRecord& record) {
               return record.hash == hash || record.build == hash;
           });
}

Result<void> check_shared_writes(std::string_view name, const model::Manifest& working,
                                 std::span<const std::string> writes,
                                 const std::set<std::string>& own,
                                 const InstallLocations& locations, const ClaimedFiles& claimed,
                                 std::stop_token stop) {
    if (claimed.empty())
        return {};
    // Built only if some write hits a claimed file, since most installs share none.
    std::optional<FileIndex> index;  // made once, at the first shared file
    for (const std::string& path : writes) {
        LT_TRY(check_stop(stop));
        const ClaimedFile* file = find_claim(claimed, locations, path);
        if (!file)
            continue;
        if (!index)
            index.emplace(working.files);
        const std::string& hash = index->find(working.files, path)->hash;
        // A write is refused only when no other record or intent gives the file this content, this
        // product's records don't list the path, and the content isn't every other product's own
        // build.
        if (!file->hashes.empty() && !holds(*file, hash) && !own.contains(path) &&
            !puts_back_their_builds(*file, hash))
            return fail("bad_build", fmt::format("{} {}", name,
                                                 helper::another_file_there(path, file->product)));
    }
    return {};
}

void drop_shared_removes(std::vector<std::string>& removes, const InstallLocations& locations,
                         const ClaimedFiles& claimed) {
    // Any claim keeps the file, whatever content the claim gives it.
    std::erase_if(removes, [&](const std::string& path) {
        return find_claim(claimed, locations, path) != nullptr;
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
        const ClaimedFile* claim = find_claim(claimed, locations, path);
        if (!claim)
            continue;
        if (!index)
            index.emplace(working.files);
        const model::FileEntry* entry = index->find(working.files, path);
        // A placed path that the working manifest doesn't list is skipped.
        if (!entry)
            continue;
        for (const SharedRecord& record : claim->records)
            if (record.hash != entry->hash)
                moved[*record.product_dir][record.path] = entry;
    }
    std::vector<std::string> failed;
    for (const auto& [product_dir, entries] : moved) {
        std::optional<model::Manifest> manifest = read_stored_manifest(product_dir);
        if (!manifest)
            continue;  // uninstalled meanwhile, or no record to follow
        // What the product's build gives each file, known before its record says otherwise: a
        // crash between the two writes leaves a record that is its build's or says whose it is.
        std::map<std::string, std::string> builds = read_followed(product_dir);
        const std::size_t builds_before = builds.size();
        std::vector<std::string> back;  // files whose record follows back to its build's content
        for (model::FileEntry& file : manifest->files) {
            auto now = entries.find(file.path);
            if (now == entries.end())
                continue;
            // try_emplace keeps an earlier build entry, so repeated moves remember the original
            // build content. Example: record X moves to Y, so X is stored; a later move back to X
            // matches it and is listed in `back`.
            const std::string& build = builds.try_emplace(file.path, file.hash).first->second;
            if (build == now->second->hash)
                back.push_back(file.path);
            take_content_of(file, *now->second);
        }
        // `written` starts as success, so the manifest is still written when followed.json gained
        // no entry.
        Result<void> written;
        // followed.json goes first: if the manifest write never happens, the record still says its
        // build's content.
        if (builds.size() != builds_before)
            written = write_followed(product_dir, builds);
        if (written)
            written = write_stored_manifest(product_dir, *manifest);
        // A failed product keeps its old records, and the loop goes on with the rest.
        if (!written) {
            failed.push_back(product_dir.filename().string() + ": " + written.error().message);
            continue;
        }
        // Left in place, an entry of a record that is its build's again says nothing.
        if (!back.empty()) {
            // Dropped only after the manifest is written; a failure here is ignored, since a
            // leftover entry equal to the record changes nothing.
            for (const std::string& path : back) builds.erase(path);
            (void)write_followed(product_dir, builds);
        }
    }
    return failed;
}

std::set<std::string> followed_content_unlisted(const fs::path& product_dir,
                                                const InstallLocations& locations,
                                                const std::function<ClaimedFiles()>& others) {
    std::set<std::string> unlisted;
    const std::map<std::string, std::string> builds = read_followed(product_dir);
    // No followed.json entries means no record follows another product's content.
    if (builds.empty())
        return unlisted;
    std::optional<model::Manifest> manifest = read_stored_manifest(product_dir);
    if (!manifest)
        return unlisted;
    std::vector<const model::FileEntry*> followed;
    // An entry counts as followed only when followed.json gives it a content other than its
    // record's.
    for (const model::FileEntry& file : manifest->files)
        if (auto build = builds.find(file.path);
            build != builds.end() && build->second != file.hash)
            followed.push_back(&file);
    if (followed.empty())
        return unlisted;
    // The costly index of other products is built only here; with no function given, every
    // followed file counts as unlisted.
    const ClaimedFiles claimed = others ? others() : ClaimedFiles{};
    for (const model::FileEntry* file : followed) {
        const ClaimedFile* claim = find_claim(claimed, locations, file->path);
        // Unlisted when no other product claims the path, or none gives it the content the record
        // follows.
        if (!claim || !holds(*claim, file->hash))
            unlisted.insert(file->path);
    }
    return unlisted;
}

Result<std::set<std::string>> accept_moved_content(
    const fs::path& product_dir, std::set<std::string> damaged, const InstallLocations& locations,
    const model::Manifest& build, const std::function<bool(std::string_view)>& machine_wide,
    std::stop_token stop) {
    std::vector<std::string> candidates;
    // Only machine-wide damaged paths can have been moved by another account.
    for (const std::string& path : damaged) {
        LT_TRY(check_stop(stop));
        if (machine_wide(path))
            candidates.push_back(path);
    }
    if (candidates.empty())
        return damaged;
    std::optional<model::Manifest> manifest = read_stored_manifest(product_dir);
    // Without a readable manifest nothing is accepted and every path stays damaged.
    if (!manifest)
        return damaged;
    const FileIndex in_build(build.files);
    const FileIndex in_records(manifest->files);
    bool followed = false;
    // The record takes the build's entry: it follows no other product's content there.
    std::map<std::string, std::string> builds = read_followed(product_dir);
    const std::size_t builds_before = builds.size();
    for (const std::string& path : candidates) {
        LT_TRY(check_stop(stop));
        const model::FileEntry* now = in_build.find(build.files, path);
        const model::FileEntry* listed = in_records.find(manifest->files, path);
        auto full = install_path(locations, path);
        // A candidate is accepted only when both manifests list it, it maps to a full path, and
        // the file on disk matches the build's entry.
        if (!now || !listed || !full || !file_is_intact(*full, *now))
            continue;
        // The pointer from the index is turned back into a position so the stored manifest's entry
        // can be replaced in place.
        manifest->files[static_cast<std::size_t>(listed - manifest->files.data())] = *now;
        builds.erase(path);
        damaged.erase(path);
        followed = true;
    }
    // As in follow_shared_records, followed.json is written before the manifest; a failed write
    // returns its error and leaves the manifest unwritten.
    if (builds.size() != builds_before)
        LT_TRY(write_followed(product_dir, builds));
    if (followed)
        LT_TRY(write_stored_manifest(product_dir, *manifest));
    return damaged;
}

// Only reports: unlike accept_moved_content it reads no records and writes nothing.
Result<std::vector<std::string>> held_as_in_build(
    const std::set<std::string>& damaged, const InstallLocations& locations,
    const model::Manifest& build, const std::function<bool(std::string_view)>& machine_wide,
    std::stop_token stop) {
    std::vector<std::string> held;
    const FileIndex in_build(build.files);
    for (const std::string& path : damaged) {
        LT_TRY(check_stop(stop));
        if (!machine_wide(path))
            continue;
        const model::FileEntry* there = in_build.find(build.files, path);
        auto full = install_path(locations, path);
        // Held only when the build lists the path, it maps to a full path, and the file matches
        // the build's entry.
        if (there && full && file_is_intact(*full, *there))
            held.push_back(path);
    }
    return held;
}

}  // namespace lt::engine
