#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace lt::helper {

/// A staged file open for reading, and what it was when it was opened.
struct StagedFile {
    UniqueFd fd;
    struct stat st {};
};

/// The folders of the last walk to a staged file, from / down to the file's folder, held open
/// for the next file's walk: a product's staged files come folder by folder.
struct StagedFolders {
    std::vector<std::string> names;            // the folders' names below /
    std::vector<UniqueFd> fds;                 // / and then each folder of `names`
    std::vector<std::pair<dev_t, ino_t>> ids;  // each folder of `names` as it was checked
    std::size_t owned_from = 0;
    uid_t owner = 0;
};

/// Walks to the staged file at the absolute path `source` with this process's rights, never
/// following a link: every folder is opened below the one before it, and the file itself only
/// as a path until it is known to be a plain file with one name. Names from `owned_from` on
/// must belong to `owner`. With `last`, the folders of the walk before, when it went to the
/// same folder, are used again once each is found still at its name in the one above it, not a
/// link and still passing the walk's checks; else the walk starts again at /, and what it
/// opened is held in `last` for the next.
[[nodiscard]] Result<StagedFile> walk_to_staged(const std::string& source, std::size_t owned_from,
                                                uid_t owner, StagedFolders* last = nullptr);

/// The files of one user's data folder (plans, staged files), opened with that user's rights
/// alone. A home on a server that maps root to nobody (NFS's root squash) or a FUSE mount that
/// lets only its user in refuses root, so the helper doesn't read them as root: a process of
/// its own that has become that user (ids and groups) opens them and hands the open files over.
/// The checks are the same as where root reads them itself.
class UserFiles {
public:
    /// Starts the opener for `uid`. Only while this program runs one thread: the opener is a
    /// copy of it.
    static Result<std::unique_ptr<UserFiles>> start(uid_t uid);
    ~UserFiles();
    UserFiles(const UserFiles&) = delete;
    UserFiles& operator=(const UserFiles&) = delete;

    /// The plan file at `path`, read whole as `read_small_file` (validate.h) reads it.
    [[nodiscard]] Result<std::string> read_plan(const std::string& path);
    /// `walk_to_staged` with the user's rights.
    [[nodiscard]] Result<StagedFile> open_staged(const std::string& source, std::size_t owned_from,
                                                 uid_t owner);

    /// How long an answer may take before the opener counts as gone.
    static constexpr std::chrono::seconds answer_wait{120};

private:
    UserFiles(UniqueFd socket, pid_t child) : socket_(std::move(socket)), child_(child) {}
    Result<std::string> ask(const std::string& request, StagedFile* file);

    std::mutex mutex_;  // one question and its answer at a time
    UniqueFd socket_;
    pid_t child_;
};

}  // namespace lt::helper
