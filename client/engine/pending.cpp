#include "client/engine/pending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "client/engine/applier.h"
#include "client/engine/installed_verify.h"
#include "client/engine/log_targets.h"
#include "client/engine/manifest.h"
#include "client/engine/stored_records.h"
#include "client/engine/winlayout.h"
#include "client/logging/logger.h"
#include "core/fs.h"
#include "core/stop_point.h"
#include "core/unique_fd.h"
#include "helper/executor.h"
#include "helper/shell_state.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

// Whether the install's files are all on disk: each file the plan places with its content,
// each file it left alone with its length (unless a verify found it damaged: then with its
// content too), and each file it removes gone.
bool install_files_on_disk(const model::PendingChange& change, const InstallLocations& locations,
                           const std::optional<model::Damaged>& damaged) {
    const model::WindowsInstall* layout = change.applied ? &change.applied->layout : nullptr;
    // Looked up once per file: a large build's intent is checked in linear time.
    std::unordered_set<std::string_view> writes;
    if (change.writes)
        writes.insert(change.writes->begin(), change.writes->end());
    std::unordered_set<std::string_view> suspect;
    if (damaged)
        suspect.insert(damaged->files.begin(), damaged->files.end());
    for (const auto& entry : change.manifest.files) {
        if (is_preserved(layout, entry.path))
            continue;  // placed only where missing; the user may have changed it since
        auto path = install_path(locations, entry.path);
        if (!path)
            return false;
        // A file the plan was to place is known to be in place only by its content: a repair's
        // damaged file has the length of the one it replaces.
        bool placed = !change.writes || writes.contains(entry.path) || suspect.contains(entry.path);
        if (placed ? !file_is_intact(*path, entry) : !file_present_with_size(locations, entry))
            return false;
    }
    for (const auto& removed : change.removes) {
        auto path = install_path(locations, removed);
        if (path && exists_no_follow(*path))
            return false;
    }
    return true;
}

std::optional<fs::path> launcher_program() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return self;
}

helper::InstallScope scope_of(const Op& op) {
    return std::visit(
        [](const auto& kind) {
            if constexpr (requires { kind.scope; })
                return kind.scope;
            else
                return helper::InstallScope::machine;
        },
        op);
}

// Whether the launcher runs operations of this scope itself (no elevation).
bool runs_in_process(const InstallLocations& where, helper::InstallScope scope) {
    return where.install_root || scope == helper::InstallScope::user;
}

// Where a shell operation of this scope runs: the helper's machine-wide places, the user's own
// in this process, or the test folder under the install-root override.
helper::ApplyContext shell_context(const InstallLocations& where, helper::InstallScope scope) {
    if (where.install_root)
        return override_shell_context(*where.install_root);
    if (scope == helper::InstallScope::user)
        return user_shell_context(where, launcher_program());
    if (!where.known_folders)
        return {};
    return helper::allowed_roots(*where.known_folders, launcher_program());
}

enum class Shell { done, waits_for_a_job };

// Checks the plan's shortcut and Apps & features operations on disk and runs those the launcher
// may run itself (the user's own, or all under the override) that are not in effect yet.
// Machine-wide ones never are: a prompt for a password at start-up would come from nowhere.
Shell finish_shell_ops(const model::PendingChange& change, const InstallLocations& where,
                       std::string_view slug) {
    helper::Plan missing;
    for (const Op& op : change.shell.ops) {
        helper::InstallScope scope = scope_of(op);
        if (helper::shell_op_in_effect(op, shell_context(where, scope)))
            continue;
        if (!runs_in_process(where, scope))
            return Shell::waits_for_a_job;
        missing.ops.push_back(op);
    }
    if (missing.ops.empty())
        return Shell::done;
    // One context serves: all are the user's, or all run in the test folder.
    helper::Report report = helper::execute_plan(
        missing, shell_context(where, helper::InstallScope::user), helper::OwnerCheck::off);
    log_helper_report("direct", fmt::format("finish {}", slug), missing.ops.size(), report);
    return report.ok ? Shell::done : Shell::waits_for_a_job;
}

// Whether the folders that a plan's removals emptied are gone too. A plan stopped between its
// removals and its pruning leaves them, and an empty plug-in bundle is still a plug-in to a host
// that scans for one. The user's own are pruned here; the machine's wait for the product's next
// job, which prunes them through the helper.
bool emptied_folders_gone(const std::vector<std::string>& removes,
                          const InstallLocations& locations) {
    bool gone = true;
    std::set<fs::path> seen;
    for (const auto& removed : removes) {
        auto split = split_target_path(removed);
        if (!split)
            continue;
        auto root = target_root(locations, split->first);
        auto path = install_path(locations, removed);
        if (!root || !path)
            continue;
        const bool own = locations.install_root || (split->first == InstallTarget::applications &&
                                                    applications_per_user(locations));
        for (fs::path folder = path->parent_path();
             folder != *root && folder.native().size() > root->native().size();
             folder = folder.parent_path()) {
            if (!seen.insert(folder).second)
                break;  // it, and the folders above it, were looked at already
            struct stat st {};
            if (::lstat(folder.c_str(), &st) != 0)
                continue;  // pruned already: the one above may still be there
            std::error_code ec;
            if (!S_ISDIR(st.st_mode) || !fs::is_empty(folder, ec) || ec)
                break;  // something else is there: it and the folders above it stay
            if (own && ::rmdir(folder.c_str()) == 0)
                continue;
            gone = false;
            break;
        }
    }
    return gone;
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

bool installed_shell_in_effect(const fs::path& product_dir, const InstallLocations& locations) {
    const std::optional<model::Applied> applied = read_applied(product_dir);
    if (!applied)
        return true;
    const InstallLocations where =
        install_locations_for(locations, applied->layout, locations.desktop_shortcut);
    const std::string slug = product_dir.filename().string();
    for (const Op& op : plan_windows_layout(std::nullopt, applied, slug, true)) {
        // Only what the layout makes: a shortcut of its name that the user made while the
        // layout's is off is theirs.
        if (!std::holds_alternative<helper::op::Shortcut>(op) &&
            !std::holds_alternative<helper::op::UninstallEntry>(op))
            continue;
        if (!helper::shell_op_in_effect(op, shell_context(where, scope_of(op))))
            return false;
    }
    return true;
}

Result<void> discard_folder(const ProductRecord& record, const fs::path& folder) {
    return record.trash ? record.trash->discard(folder) : delete_now(folder);
}

Result<void> commit_install(const fs::path& product_dir, const model::PendingChange& change,
                            const ProductRecord& record, std::string* manifest_digest) {
    // The records become the build's own: none follows another product's content. Gone first,
    // so that no record of another build is ever taken for this one's.
    LT_TRY(write_followed(product_dir, {}));
    LT_TRY(write_stored_manifest(product_dir, change.manifest, manifest_digest));
    if (change.applied) {
        LT_TRY(write_applied(product_dir, *change.applied));
    } else {
        std::error_code ec;
        fs::remove(product_dir / applied_file_name, ec);
    }
    if (change.record && record.save)
        LT_TRY(record.save(*change.record));
    // Set aside while the intent still stands: a crash after it went would leave them for good,
    // as a later start reconciles nothing without an intent. A failure here is no failure of
    // the install: the next one works with or without them.
    stop_point("set-aside");
    (void)discard_folder(record, product_dir / "cache");
    (void)discard_folder(record, product_dir / "staging");
    keep_uninstall_reserve(product_dir);
    // What the last verify found is put right: every file of the intent is in place.
    LT_TRY(write_damaged(product_dir, {}));
    LT_TRY(drop_pending(product_dir));
    return {};
}

void keep_uninstall_reserve(const fs::path& product_dir) {
    struct stat manifest {};
    if (::stat((product_dir / manifest_file_name).c_str(), &manifest) != 0)
        return;
    const off_t size = 2 * manifest.st_size + (off_t{1} << 20);
    const fs::path reserve = product_dir / uninstall_reserve_name;
    UniqueFd fd(::open(reserve.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return;
    struct stat now {};
    if (::fstat(fd.get(), &now) == 0 && now.st_size >= size)
        return;
    // Blocks taken for real: a file with holes would keep no room.
    if (::posix_fallocate(fd.get(), 0, size) != 0)
        ::unlink(reserve.c_str());
}

void free_uninstall_reserve(const fs::path& product_dir) {
    ::unlink((product_dir / uninstall_reserve_name).c_str());
}

Result<void> commit_uninstall(const fs::path& product_dir, const ProductRecord& record) {
    // The entry goes first: a folder deleted before it would leave a product listed as
    // installed with nothing to say what it has.
    if (record.forget)
        LT_TRY(record.forget());
    return discard_folder(record, product_dir);
}

namespace {

// The files a recorded install wrote that the product listed already may be shared; the other
// products' records of them follow their new content. A file only the intent listed was never
// the product's to move, unless it holds what the others' own builds give it: their records
// follow back.
void follow_moved_files(const fs::path& product_dir, const model::PendingChange& change,
                        const InstallLocations& where, const std::function<ClaimedFiles()>& others,
                        std::string_view slug) {
    if (!others)
        return;
    std::optional<model::Manifest> stored = read_stored_manifest(product_dir);
    std::unordered_set<std::string_view> listed;
    if (stored)
        for (const model::FileEntry& entry : stored->files) listed.insert(entry.path);
    std::vector<std::string_view> written;
    if (change.writes)
        written.assign(change.writes->begin(), change.writes->end());
    else
        for (const model::FileEntry& entry : change.manifest.files) written.push_back(entry.path);
    if (written.empty())
        return;
    const ClaimedFiles claimed = others();
    if (claimed.empty())
        return;
    const FileIndex index(change.manifest.files);
    std::vector<std::string> placed;
    for (std::string_view path : written) {
        const ClaimedFile* claim = find_claim(claimed, where, path);
        const model::FileEntry* entry = index.find(change.manifest.files, path);
        if (claim && entry &&
            (listed.contains(path) || puts_back_their_builds(*claim, entry->hash)))
            placed.emplace_back(path);
    }
    for (const std::string& failed : follow_shared_records(change.manifest, placed, where, claimed))
        LT_LOG_WARN(log_target, "{}: a product sharing its files kept its old record: {}", slug,
                    failed);
}

}  // namespace

Result<Reconciled> reconcile_product(const fs::path& product_dir, const InstallLocations& locations,
                                     const ProductRecord& record,
                                     const std::function<ClaimedFiles()>& others) {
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
        if (!emptied_folders_gone(pending->removes, locations)) {
            LT_LOG_INFO(log_target,
                        "{}: an uninstall stopped before the folders it emptied went; it stays to "
                        "be finished",
                        slug);
            return Reconciled::still_pending;
        }
        if (finish_shell_ops(*pending, locations, slug) != Shell::done) {
            LT_LOG_INFO(log_target,
                        "{}: an uninstall stopped before its shortcuts and Apps & features entry "
                        "went; it stays to be finished",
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
    if (!install_files_on_disk(*pending, where, read_damaged(product_dir)) ||
        !emptied_folders_gone(pending->removes, where)) {
        LT_LOG_INFO(log_target, "{}: an install stopped half way; the next job of it finishes it",
                    slug);
        return Reconciled::still_pending;
    }
    if (finish_shell_ops(*pending, where, slug) != Shell::done) {
        LT_LOG_INFO(log_target,
                    "{}: an install stopped before its shortcuts and Apps & features entry; the "
                    "next job of it writes them",
                    slug);
        return Reconciled::still_pending;
    }
    follow_moved_files(product_dir, *pending, where, others, slug);
    LT_TRY(commit_install(product_dir, *pending, record));
    LT_LOG_INFO(log_target, "{}: recorded an install that had stopped after its files were placed",
                slug);
    return Reconciled::installed;
}

}  // namespace lt::engine
