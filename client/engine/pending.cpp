#include "client/engine/pending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "client/engine/installed_verify.h"
#include "client/engine/stored_records.h"
#include "client/engine/winlayout.h"
#include "client/logging/logger.h"
#include "core/fs.h"
#include "core/unique_fd.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "client_lib::library::engine";

// Removes the intent; the folder is flushed so that it can't come back after a power cut once
// the records it stood for are written.
Result<void> drop_pending(const fs::path& product_dir) {
    if (::unlink((product_dir / pending_file_name).c_str()) != 0 && errno != ENOENT)
        return fail(errno_error(errno));
    UniqueFd dir(::open(product_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return fail(errno_error(errno));
    if (auto ec = sync_folder(dir.get()))
        return fail(io_error(ec));
    return {};
}

// Whether the install's work is all on disk: each file of the new build in place (files the
// plan didn't change by length, the others by content) and each file it removes gone.
bool install_is_on_disk(const fs::path& product_dir, const model::PendingChange& change,
                        const InstallLocations& locations) {
    const model::WindowsInstall* layout = change.applied ? &change.applied->layout : nullptr;
    std::map<std::string_view, const model::FileEntry*> before;
    auto stored = read_stored_manifest(product_dir);
    if (stored)
        for (const auto& entry : stored->files) before.emplace(entry.path, &entry);
    for (const auto& entry : change.manifest.files) {
        if (is_preserved(layout, entry.path))
            continue;  // placed only where missing; the user may have changed it since
        auto path = install_path(locations, entry.path);
        if (!path)
            return false;
        auto old = before.find(entry.path);
        bool unchanged = old != before.end() && *old->second == entry;
        if (unchanged ? !file_present_with_size(locations, entry) : !file_is_intact(*path, entry))
            return false;
    }
    for (const auto& removed : change.removes) {
        auto path = install_path(locations, removed);
        if (path && exists_no_follow(*path))
            return false;
    }
    return true;
}

Result<void> discard(const ProductRecord& record, const fs::path& path) {
    return record.trash ? record.trash->discard(path) : delete_now(path);
}

bool all_gone(const std::vector<std::string>& paths, const InstallLocations& locations) {
    for (const auto& removed : paths) {
        auto path = install_path(locations, removed);
        if (path && exists_no_follow(*path))
            return false;
    }
    return true;
}

}  // namespace

std::optional<model::PendingChange> read_pending(const fs::path& product_dir) {
    auto text = read_file(product_dir / pending_file_name);
    if (!text)
        return std::nullopt;
    auto change = model::parse_pending(*text);
    if (!change)
        return std::nullopt;
    return std::move(*change);
}

Result<void> write_pending(const fs::path& product_dir, const model::PendingChange& change) {
    LT_ASSIGN_OR_RETURN(std::string text, model::pending_text(change));
    std::error_code ec;
    fs::create_directories(product_dir, ec);
    if (ec)
        return fail(io_error(ec));
    return write_file_atomically(product_dir / pending_file_name, text,
                                 product_dir / (std::string(pending_file_name) + ".tmp"));
}

Result<void> commit_install(const fs::path& product_dir, const model::PendingChange& change,
                            const ProductRecord& record) {
    LT_TRY(write_stored_manifest(product_dir, change.manifest));
    if (change.applied) {
        LT_TRY(write_applied(product_dir, *change.applied));
    } else {
        std::error_code ec;
        fs::remove(product_dir / applied_file_name, ec);
    }
    if (change.record && record.save)
        LT_TRY(record.save(*change.record));
    LT_TRY(drop_pending(product_dir));
    // A failure here is no failure of the install: the next one works with or without them.
    (void)discard(record, product_dir / "cache");
    (void)discard(record, product_dir / "staging");
    return {};
}

Result<void> commit_uninstall(const fs::path& product_dir, const ProductRecord& record) {
    // The entry goes first: a folder deleted before it would leave a product listed as
    // installed with nothing to say what it has.
    if (record.forget)
        LT_TRY(record.forget());
    return discard(record, product_dir);
}

std::set<std::string> recorded_paths(const fs::path& product_dir) {
    std::set<std::string> paths;
    if (auto stored = read_stored_manifest(product_dir))
        for (const auto& entry : stored->files) paths.insert(entry.path);
    if (auto pending = read_pending(product_dir)) {
        for (const auto& entry : pending->manifest.files) paths.insert(entry.path);
        paths.insert(pending->removes.begin(), pending->removes.end());
    }
    return paths;
}

Result<Reconciled> reconcile_product(const fs::path& product_dir, const InstallLocations& locations,
                                     const ProductRecord& record) {
    auto pending = read_pending(product_dir);
    if (!pending)
        return Reconciled::nothing;
    std::string slug = product_dir.filename().string();
    if (pending->action == model::PendingAction::uninstall) {
        if (!all_gone(pending->removes, locations)) {
            LT_LOG_INFO(log_target, "{}: an uninstall stopped half way; it stays to be finished",
                        slug);
            return Reconciled::still_pending;
        }
        LT_TRY(commit_uninstall(product_dir, record));
        LT_LOG_INFO(log_target, "{}: recorded an uninstall that had stopped after its files went",
                    slug);
        return Reconciled::uninstalled;
    }
    InstallLocations where = install_locations_for(
        locations, pending->applied ? std::optional(pending->applied->layout) : std::nullopt,
        locations.desktop_shortcut);
    if (!install_is_on_disk(product_dir, *pending, where)) {
        LT_LOG_INFO(log_target, "{}: an install stopped half way; the next job of it finishes it",
                    slug);
        return Reconciled::still_pending;
    }
    LT_TRY(commit_install(product_dir, *pending, record));
    LT_LOG_INFO(log_target, "{}: recorded an install that had stopped after its files were placed",
                slug);
    return Reconciled::installed;
}

}  // namespace lt::engine
