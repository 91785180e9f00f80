/*
 * Keeps shortcuts and Apps & features entries as plain record files below chosen folders, in place
 * of the native shell. apply_shell_op_to_root picks the handler for each operation. Writers make
 * the folders they need and then replace a record through replace_file_at. Removers unlink a
 * record and hand each folder they changed to the run's FolderFlushes, which flushes it later.
 * ensure_record_folders is shared by both: it walks a shortcut's subfolders and refuses links and
 * non-folders on the way.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.h"
#include "helper/os_error.h"
#include "helper/safe_fs.h"
#include "helper/shell.h"
#include "helper/shell_internal.h"

namespace lt::helper {
namespace {

namespace fs = std::filesystem;
using namespace shell_internal;

// mkdir with the mode set explicitly, so the umask can't hide the records from other users.
int make_folder(const fs::path& folder) {
    // When mkdir fails, EEXIST included, chmod is skipped, so a folder that already exists keeps
    // its mode.
    if (::mkdir(folder.c_str(), 0755) != 0)
        return errno;
    return ::chmod(folder.c_str(), 0755) == 0 ? 0 : errno;
}

// Creates `folder` and every missing folder above it. 0 or errno.
int make_folders(const fs::path& folder) {
    // The path is rebuilt one part at a time: "/a/b" tries "/", "/a" and "/a/b". The parts that
    // already exist report EEXIST, which is passed over.
    fs::path current;
    for (const fs::path& part : folder) {
        current /= part;
        if (int err = make_folder(current); err != 0 && err != EEXIST)
            return err;
    }
    return 0;
}

fs::path hive_folder(const fs::path& root, InstallScope scope) {
    // Only the machine scope maps to HKLM; every other scope maps to HKCU.
    return root / (scope == InstallScope::machine ? "HKLM" : "HKCU");
}

// Writes `name` in `folder` through a temporary file and a rename, never through a link at the
// folder's or the file's place. A failure's text is the system's message.
Result<void> write_record(const fs::path& folder, const std::string& name,
                          const std::string& text) {
    // With O_NOFOLLOW, a folder that is itself a symbolic link fails to open, so nothing is
    // written through it.
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return failure(system_message(errno));
    // 0644 lets other accounts read the record.
    return replace_file_at(dir.get(), name, text, 0644);
}

Result<void> record_entry(const op::UninstallEntry& op, const ApplyContext& context,
                          const fs::path& root) {
    // The scope is checked before any folder is made, so a refused entry leaves nothing behind.
    if (!context.writable_scopes.contains(op.scope))
        return scope_not_writable(op.scope);
    LT_ASSIGN_OR_RETURN(auto values, uninstall_values(Op(op), context));
    fs::path hive = hive_folder(root, op.scope);
    // The hive and its parents are made first, because the record is named key + ".json" directly
    // inside it.
    if (int err = make_folders(hive))
        return failure("can't write the entry: " + os_error_text(err));
    if (auto written = write_record(hive, op.key + ".json", entry_record_json(values)); !written)
        return failure("can't write the entry: " + written.error().message);
    return {};
}

// Notes the folder `folder` for flushing once the run has removed something in it.
void flush_later(FolderFlushes& flushes, const fs::path& folder) {
    // A folder that can't be opened is simply not flushed; the removal itself still counts as
    // done.
    UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd)
        flushes.add(fd.get(), folder);
}

Result<void> drop_entry(const op::RemoveUninstallEntry& op, const ApplyContext& context,
                        const fs::path& root, FolderFlushes& flushes) {
    if (!context.writable_scopes.contains(op.scope))
        return scope_not_writable(op.scope);
    fs::path file = hive_folder(root, op.scope) / (op.key + ".json");
    // A missing record (ENOENT) counts as removed, so removing twice succeeds. Only an actual
    // unlink queues its folder for a flush.
    if (::unlink(file.c_str()) == 0)
        flush_later(flushes, file.parent_path());
    else if (errno != ENOENT)
        return failure("can't remove the entry: " + os_error_text(errno));
    return {};
}

// A symbolic link or a folder: what a record must never be written over.
bool is_link_or_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode));
}

Result<void> record_shortcut(const op::Shortcut& op, const ApplyContext& context,
                             std::vector<std::string>& notes) {
    auto folder = context.shortcut_folders.find({op.scope, op.location});
    if (folder == context.shortcut_folders.end())
        return no_shortcut_folder(op.scope, op.location);
    LT_ASSIGN_OR_RETURN(auto components, folder_components(op.folder));
    LT_ASSIGN_OR_RETURN(fs::path target, resolve_entry_root(context, op.root, op.target));
    // A target that isn't installed leaves a note and no record, and the operation still succeeds.
    if (!is_installed_target(target)) {
        notes.push_back(skipped_note(op.name, target));
        return {};
    }
    LT_ASSIGN_OR_RETURN(auto records, ensure_record_folders(folder->second, components, true));
    std::string file_name = op.name + ".lnk";
    fs::path record = *records / file_name;
    // This is checked before writing, so a folder or link at the record's name is never replaced.
    if (is_link_or_folder(record))
        return failure(shown(record) + " isn't a plain file");
    std::string text = shortcut_record_json(op.name, shown(target), shown(target.parent_path()));
    if (auto written = write_record(*records, file_name, text); !written)
        return failure("can't write " + shown(record) + ": " + written.error().message);
    return {};
}

Result<void> drop_shortcut(const op::RemoveShortcut& op, const ApplyContext& context,
                           FolderFlushes& flushes) {
    auto folder = context.shortcut_folders.find({op.scope, op.location});
    if (folder == context.shortcut_folders.end())
        return no_shortcut_folder(op.scope, op.location);
    LT_ASSIGN_OR_RETURN(auto components, folder_components(op.folder));
    // With create off, an empty result means some subfolder is missing, so there is nothing to
    // remove.
    LT_ASSIGN_OR_RETURN(auto records, ensure_record_folders(folder->second, components, false));
    if (!records)
        return {};
    fs::path record = *records / (op.name + ".lnk");
    struct stat st {};
    // Only a plain entry is unlinked. A folder or link under that name is left alone, and the
    // empty folders are still pruned below.
    if (::lstat(record.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        if (::unlink(record.c_str()) != 0)
            return failure("can't remove " + shown(record) + ": " + os_error_text(errno));
        flush_later(flushes, *records);
    }
    fs::path current = *records;
    // At most one folder per component is removed, deepest first, stopping at the first rmdir that
    // fails, for example a folder that isn't empty. With components {"A","B"} this tries
    // folder/A/B and then folder/A, but never the base folder.
    for (std::size_t pruned = 0; pruned < components.size(); ++pruned) {
        if (::rmdir(current.c_str()) != 0)
            break;
        current = current.parent_path();
        flush_later(flushes, current);
    }
    return {};
}

}  // namespace

Result<std::optional<fs::path>> ensure_record_folders(const fs::path& folder,
                                                      const std::vector<std::string>& components,
                                                      bool create) {
    // Only the base folder is made with all its parents. Each component is made later, after lstat
    // shows it is absent.
    if (create) {
        if (int err = make_folders(folder))
            return failure("can't create " + shown(folder) + ": " + os_error_text(err));
    }
    fs::path current = folder;
    for (const std::string& component : components) {
        current /= component;
        struct stat st {};
        if (::lstat(current.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode))
                return failure(shown(current) + " is a link; Loomtide never writes through links");
            if (!S_ISDIR(st.st_mode))
                return failure(shown(current) + " isn't a folder");
            continue;
        }
        if (errno != ENOENT)
            return failure(os_error_text(errno));
        // A missing component without create ends the walk with an empty result rather than a
        // failure.
        if (!create)
            return std::optional<fs::path>();
        if (int err = make_folder(current))
            return failure("can't create " + shown(current) + ": " + os_error_text(err));
    }
    return std::optional<fs::path>(current);
}

Result<void> apply_shell_op_to_root(const Op& op, const ApplyContext& context, const fs::path& root,
                                    std::vector<std::string>& notes, FolderFlushes& flushes) {
    if (const auto* make = std::get_if<op::Shortcut>(&op))
        return record_shortcut(*make, context, notes);
    if (const auto* drop = std::get_if<op::RemoveShortcut>(&op))
        return drop_shortcut(*drop, context, flushes);
    if (const auto* entry = std::get_if<op::UninstallEntry>(&op))
        return record_entry(*entry, context, root);
    if (const auto* gone = std::get_if<op::RemoveUninstallEntry>(&op))
        return drop_entry(*gone, context, root, flushes);
    // The four shell operation kinds are the only ones handled; anything else fails here.
    return failure("not a shortcut or Apps & features entry");
}

}  // namespace lt::helper
