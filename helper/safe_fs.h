#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"
#include "helper/context.h"
#include "helper/plan.h"

namespace lt::helper {

// Placing and removing files below install folders without ever following a link. Every folder
// on the way is opened relative to the one before it with O_NOFOLLOW, checked, and held open;
// everything after the walk happens relative to the deepest held folder, so nobody can redirect
// a write by swapping a folder for a link while it runs.

/// The folders of one walk, held open in walk order; `path` is the deepest one's full path.
struct HeldFolders {
    std::filesystem::path path;
    std::vector<UniqueFd> fds;
    int fd() const { return fds.back().get(); }
};

/// Opens the folder `name` below `parent_fd` (or the path `name` itself with AT_FDCWD) without
/// following a link at its place. None when it doesn't exist; an error when it is a link, isn't
/// a folder or, with `check_owners` and `check`, doesn't belong to an administrator. `shown` is
/// the folder's full path for messages.
[[nodiscard]] Result<std::optional<UniqueFd>> check_folder_owner(int parent_fd,
                                                                 const std::filesystem::path& name,
                                                                 const std::filesystem::path& shown,
                                                                 bool check_owners, bool check);

/// Walks from the starting folder of `rule` down to `install_folder` and then into
/// `components`, checking and holding every folder; missing folders are created when `create`
/// is on, else the result is none.
[[nodiscard]] Result<std::optional<HeldFolders>> create_dirs_checked(
    const std::filesystem::path& install_folder, WalkRule rule,
    std::span<const std::string> components, bool create, bool check_owners);

/// "." + the first 100 characters of the name + ".loomtide-" + 12 hex digits + "-" + a
/// process-wide counter + ".part": the shape `is_temp_part_name` (core/relative_path.h) knows,
/// which the sweep deletes and which no plan may name.
std::string temp_part_name(std::string_view target_name);

/// Placements, removals and replaced files first remove the temporary files that a run which
/// died left in their folder, looking through each folder once; a new plan run looks again.
void sweep_again();

enum class Placement { placed, skipped };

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

private:
    friend Result<PreparedPlacement> prepare_placement(const ApplyContext&, bool, const op::Place&);
    friend Result<Placement> publish_placement(PreparedPlacement&);

    HeldFolders held_;
    UniqueFd lock_;     // the folder's lock, held shared while the temporary file exists
    UniqueFd temp_fd_;  // none once published, or when skipped
    std::string temp_, name_;
    std::filesystem::path full_;
};

/// The first half of placing a file: the staged file copied to a temporary file beside the
/// target while it is hashed, checked against the plan, given its mode and flushed to disk.
/// Nothing is visible at the target yet, so these may run for several files at once.
[[nodiscard]] Result<PreparedPlacement> prepare_placement(const ApplyContext& context,
                                                          bool check_owners, const op::Place& op);

/// The second half: the temporary file renamed over the target and the folder flushed, so the
/// name is on disk once this returns.
[[nodiscard]] Result<Placement> publish_placement(PreparedPlacement& prepared);

/// Copies the staged file into place through a verified temporary file beside the target.
[[nodiscard]] Result<Placement> place_file(const ApplyContext& context, bool check_owners,
                                           const op::Place& op);

struct Removal {
    enum class Kind { removed, absent, left_in_place };
    Kind kind = Kind::absent;
    std::string note;  // for left_in_place
};

/// Deletes one file; unsafe folders and things that aren't regular files are left with a note.
[[nodiscard]] Result<Removal> remove_file(const ApplyContext& context, bool check_owners,
                                          InstallTarget root, std::string_view path);

/// Deletes the folder `path` and then each parent that became empty, never the install folder.
[[nodiscard]] Result<void> remove_empty_dirs(const ApplyContext& context, bool check_owners,
                                             InstallTarget root, std::string_view path);

/// Writes `bytes` as the file `name` in the held folder `dir_fd`: a new temporary file, then a
/// rename over whatever is at `name` (a link there is replaced, never written through).
/// Returns the system error of the failing step, or none.
[[nodiscard]] std::error_code replace_file_at(int dir_fd, std::string_view name,
                                              std::string_view bytes, mode_t mode);

}  // namespace lt::helper
