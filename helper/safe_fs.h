#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "helper/context.h"
#include "helper/plan.h"
#include "helper/user_files.h"

namespace lt::helper {

// Placing and removing files below install folders without ever following a link. Every folder
// on the way is opened relative to the one before it with O_NOFOLLOW, checked, and held open;
// everything after the walk happens relative to the deepest held folder, so nobody can redirect
// a write by swapping a folder for a link while it runs.

/// A folder that a walk made: its name in the folder it was made in (held open), so that the
/// folders made for work that is then dropped can be taken back.
struct MadeFolder {
    UniqueFd parent;
    std::string name;
    ino_t ino = 0;
    std::filesystem::path path;  // its full path
};

/// The folders of one walk, held open in walk order; `path` is the deepest one's full path.
/// `made` lists the folders this walk created, outermost first.
struct HeldFolders {
    std::filesystem::path path;
    std::vector<UniqueFd> fds;
    std::vector<MadeFolder> made;
    int fd() const { return fds.back().get(); }
};

/// Folders whose names changed by a removal, each flushed once however many names it lost, so
/// that what a run removed stays removed after a power cut once the run has reported. Several
/// threads may add to one at once.
class FolderFlushes {
public:
    FolderFlushes() = default;
    FolderFlushes(const FolderFlushes&) = delete;
    FolderFlushes& operator=(const FolderFlushes&) = delete;

    /// Notes the held folder `dir_fd` (its full path `shown` for messages). The folders are
    /// held open until flushed: a run that changes many flushes every so often on the way.
    void add(int dir_fd, const std::filesystem::path& shown);
    /// Flushes every noted folder; the first failure's text, also of a flush on the way.
    [[nodiscard]] Result<void> flush();

private:
    void flush_held();

    struct Folder {
        UniqueFd fd;
        std::filesystem::path shown;
    };
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, Folder> folders_;
    Result<void> outcome_;
};

/// Removes the folders that were made for dropped work, deepest first, each only while it is
/// still the folder that was made and still empty; the folders they were in go to `flushes`.
void take_back(std::vector<MadeFolder> made, FolderFlushes& flushes);

/// Opens the folder `name` below `parent_fd` (or the path `name` itself with AT_FDCWD) without
/// following a link at its place. None when it doesn't exist; an error when it is a link, isn't
/// a folder or, with `check_owners`, isn't root's and writable by root alone. `shown` is the
/// folder's full path for messages.
[[nodiscard]] Result<std::optional<UniqueFd>> check_folder_owner(int parent_fd,
                                                                 const std::filesystem::path& name,
                                                                 const std::filesystem::path& shown,
                                                                 bool check_owners);

/// What a walk does where a folder is missing: creates it, or ends with none.
enum class IfMissing { create, give_none };

/// Walks from `install_folder` down into `components`, checking and holding every folder;
/// missing folders (the install folder's missing parents too) are created with
/// `IfMissing::create`, else the result is none. With `check_owners`, the folders above the install
/// folder must be root's and writable by root alone as well: one rule for every walk, so that
/// nobody else can swap any folder on the way.
[[nodiscard]] Result<std::optional<HeldFolders>> create_dirs_checked(
    const std::filesystem::path& install_folder, std::span<const std::string> components,
    IfMissing if_missing, bool check_owners);

/// "." + the first 100 characters of the name + ".loomtide-" + 12 hex digits + "-" + a
/// process-wide counter + ".part": the shape `is_temp_part_name` (core/relative_path.h) knows,
/// which the sweep deletes and which no plan may name.
std::string temp_part_name(std::string_view target_name);

/// Removes the temporary files that runs which died left in the held folder `dir_fd`, looking
/// through each folder once per plan run (`sweep_again` starts a new one). A temporary file is
/// a dead run's when no writer holds its lock: every writer locks its temporary file for
/// writing until the file has its name, and only the file's owner can open it for writing.
/// Never waits for a lock.
void sweep_stale_temps(int dir_fd);

/// The names of the entries of the folder held open as `dir_fd`, "." and ".." included; none
/// when it can't be listed.
std::vector<std::string> entry_names(int dir_fd);
void sweep_again();

enum class Placement { placed, skipped };

/// The folders of a walk to a target's folder as they were checked, held for the next walk
/// there.
struct TargetFolders {
    std::filesystem::path install_folder;
    std::vector<std::string> components;
    bool check_owners = false;
    HeldFolders held;                          // its `made` empty
    std::vector<std::pair<dev_t, ino_t>> ids;  // each held folder as it was checked
    bool swept = false;                        // its deepest looked through for stale temporaries
};

/// The folders of one copier's last placement, the staged file's and the target's, held open
/// for its next: a product's files come folder by folder, and walking from the top again for
/// each file costs more than its copy. Before each use every held folder is looked at again by
/// its name in the held one above it (the install folder by its path), without following a link
/// and with the walk's checks, and must still be the folder that was checked; else the walk is
/// made again from the top, which tells what is wrong. For one thread, within one run of a plan.
struct PlacementWalks {
    std::optional<TargetFolders> target;
    StagedFolders staged;  // where no opener reads the staged files for their user
};

/// When a placement's content and name reach the disk: each at once (`now`), or together with
/// those of the other placements of a batch (`with_batch`), whose caller flushes their disks
/// (DiskFlushes) before it publishes any of them and again once it has published the last.
enum class Flush { now, with_batch };

/// The file systems that hold some open files or folders, each flushed once however many of
/// them are on it: their content and every name given on it so far reach the disk.
class DiskFlushes {
public:
    /// Notes the file system of the open file or folder `fd` (a folder open as a path too).
    void add(int fd);
    /// The same where the file system `disk` that holds `fd` is known.
    void add(int fd, dev_t disk);
    /// Flushes every noted file system; 0 or the first error.
    int flush();

private:
    std::map<dev_t, UniqueFd> disks_;
    int error_ = 0;
};

/// A placement whose content is verified and on disk in a temporary file beside its target,
/// waiting for its name. Ended unpublished, it deletes the temporary file.
class PreparedPlacement {
public:
    PreparedPlacement() = default;
    PreparedPlacement(PreparedPlacement&&) noexcept = default;
    PreparedPlacement& operator=(PreparedPlacement&&) = delete;
    ~PreparedPlacement();

    /// Whether nothing is to be published (a seed file that exists already).
    bool skipped() const { return !temp_fd_; }
    /// Its temporary file, and the folder its name goes in (open as a path), for DiskFlushes,
    /// and the file system that holds both.
    int content_fd() const { return temp_fd_.get(); }
    int folder_fd() const { return held_.fd(); }
    dev_t disk() const { return temp_id_.first; }

private:
    friend Result<PreparedPlacement> prepare_placement(const ApplyContext&, bool, const op::Place&,
                                                       std::vector<MadeFolder>*, Flush,
                                                       PlacementWalks*);
    friend Result<Placement> publish_placement(PreparedPlacement&, Flush);

    HeldFolders held_;
    UniqueFd temp_fd_;  // locked for writing; none once published, or when skipped
    std::pair<dev_t, ino_t> temp_id_{};
    std::string temp_, name_;
    std::filesystem::path full_;
};

/// The first half of placing a file: the staged file copied to a temporary file beside the
/// target while it is hashed, checked against the plan, given its mode and flushed to disk
/// (with its batch: see Flush). Nothing is visible at the target yet, so these may run for
/// several files at once. The folders made on the way are added to `made`, when given, whether
/// the copy succeeds or not. With `walks`, the walks go through the folders held there from the
/// thread's last placement where they still may, and hold this one's for the next.
[[nodiscard]] Result<PreparedPlacement> prepare_placement(const ApplyContext& context,
                                                          bool check_owners, const op::Place& op,
                                                          std::vector<MadeFolder>* made = nullptr,
                                                          Flush flush = Flush::now,
                                                          PlacementWalks* walks = nullptr);

/// The second half: the temporary file renamed over the target and the folder flushed (with
/// its batch: see Flush), so the name is on disk once this returns.
[[nodiscard]] Result<Placement> publish_placement(PreparedPlacement& prepared,
                                                  Flush flush = Flush::now);

/// Copies the staged file into place through a verified temporary file beside the target.
[[nodiscard]] Result<Placement> place_file(const ApplyContext& context, bool check_owners,
                                           const op::Place& op);

struct Removal {
    enum class Kind { removed, absent, left_in_place };
    Kind kind = Kind::absent;
    std::string note;  // for left_in_place
};

/// The folder the last removal of a run was in, held open for the next removals in it: a
/// product's files come folder by folder, and each walk to a folder checks every folder on the
/// way.
struct RemovalFolder {
    InstallTarget root{};
    std::string path;  // relative to the root's folder
    HeldFolders held;
};

/// Deletes one file; unsafe folders and things that aren't regular files are left with a note.
/// The folder it was in goes to `flushes`, and to `last` when given (taken from it when it is
/// the same folder).
[[nodiscard]] Result<Removal> remove_file(const ApplyContext& context, bool check_owners,
                                          InstallTarget root, std::string_view path,
                                          FolderFlushes& flushes,
                                          std::optional<RemovalFolder>* last = nullptr);

/// Deletes the folder `path` and then each parent that became empty, never the install folder.
[[nodiscard]] Result<void> remove_empty_dirs(const ApplyContext& context, bool check_owners,
                                             InstallTarget root, std::string_view path,
                                             FolderFlushes& flushes);

/// Writes `bytes` as the file `name` in the held folder `dir_fd`: a new temporary file, then a
/// rename over whatever is at `name` (a link there is replaced, never written through), and the
/// folder flushed. A failure's text is the system's message for the step that failed.
[[nodiscard]] Result<void> replace_file_at(int dir_fd, std::string_view name,
                                           std::string_view bytes, mode_t mode);
/// As above, with the bytes written by `write` to the temporary file open as its argument, in
/// as many pieces as it likes: a large file is never held whole. Its failure's text is kept.
[[nodiscard]] Result<void> replace_file_at(int dir_fd, std::string_view name,
                                           const std::function<Result<void>(int fd)>& write,
                                           mode_t mode);

}  // namespace lt::helper
