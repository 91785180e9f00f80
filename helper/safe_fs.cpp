#include "helper/safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

#include "core/fs.h"
#include "core/hash.h"
#include "core/relative_path.h"
#include "core/stop_point.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "helper/os_error.h"
#include "helper/report.h"
#include "helper/user_files.h"
#include "helper/validate.h"

namespace lt::helper {

namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> temp_counter{0};

// What is at one name of a held folder, looked at without following a link.
struct Entry {
    bool exists = false;
    struct stat st {};
};

// Missing (also when a component on the way is not a folder) is not an error; others give errno.
tl::expected<Entry, int> look_at(int dir_fd, const std::string& name) {
    Entry entry;
    if (::fstatat(dir_fd, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.exists = true;
        return entry;
    }
    if (errno == ENOENT || errno == ENOTDIR)
        return entry;
    return tl::make_unexpected(errno);
}

// Whether `name` in `dir_fd` still is the file open as `fd`: the guard before a temporary file
// is renamed or deleted by name.
bool still_ours(int dir_fd, const std::string& name, int fd) {
    struct stat by_name {
    }, by_fd{};
    return ::fstatat(dir_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
           by_name.st_ino == by_fd.st_ino;
}

// The same for a file whose identity is known (an open file's never changes).
bool still_ours(int dir_fd, const std::string& name, std::pair<dev_t, ino_t> id) {
    struct stat by_name {};
    return ::fstatat(dir_fd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           std::pair{by_name.st_dev, by_name.st_ino} == id;
}

void discard_temp(int dir_fd, const std::string& name, int fd) {
    if (still_ours(dir_fd, name, fd))
        ::unlinkat(dir_fd, name.c_str(), 0);
}

// The current time as a Windows file time (100 ns steps since 1601): the temporary name's seed
// keeps the form the launcher's tools expect.
std::uint64_t file_time_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 10'000'000ULL +
           static_cast<std::uint64_t>(now.tv_nsec) / 100 + 116'444'736'000'000'000ULL;
}

struct CopyTarget {
    int temp_fd;
    const fs::path& full;  // the target's full path, for messages
    mode_t mode;           // the placed file's mode
    Flush flush;
};

// Streams the staged file into the temporary file, hashing as it goes, and flushes it once
// size and hash match.
Result<void> copy_verified(int staged_fd, const op::Place& op, const CopyTarget& to) {
    Blake3 hasher;
    // Room for the file and the byte that would show it grew, up to a large file's pieces: most
    // files are small, and clearing a large buffer for each would cost more than their copy.
    std::vector<char> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(op.size + 1, 262'144)));
    std::uint64_t allowance = op.size + 1;  // reading one byte more shows a file that grew
    std::uint64_t total = 0;
    while (allowance > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(allowance, buffer.size()));
        ssize_t n = ::read(staged_fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure(os_error_text(errno));
        }
        if (n == 0)
            break;
        auto got = static_cast<std::size_t>(n);
        hasher.update({reinterpret_cast<const std::uint8_t*>(buffer.data()), got});
        // A full disk is told by the file it stopped (the folder says which disk) and the
        // system's reason alone.
        if (auto written = lt::write_all(to.temp_fd, {buffer.data(), got}); !written)
            return failure("can't write " + shown(to.full) + ": " + written.error().message);
        total += got;
        allowance -= got;
        stop_point("copy");
    }
    if (total != op.size)
        return failure(op.path + " changed size while being installed");
    if (to_hex(hasher.finish()) != op.hash)
        return failure(op.path + " didn't match its checksum");
    // Only now may others read it: until the content is known to be the plan's, it could be
    // any file root can read.
    if (::fchmod(to.temp_fd, to.mode) != 0)
        return failure(with_system("can't replace " + shown(to.full), errno));
    // The content reaches the disk before the name does (publish_placement), and the name
    // before the placement counts as done: after a power cut a file recorded as installed is
    // never empty. A batch's files are flushed together before any gets its name.
    if (to.flush == Flush::now && ::fsync(to.temp_fd) != 0)
        return failure(with_system("can't replace " + shown(to.full), errno));
    return {};
}

// Gives a folder just made its mode, whatever the process's umask (a folder left 0700 by root
// would hide what is installed from every user), and flushes the folder it was made in, so that
// it stays after a power cut with whatever is then placed in it. 0 or errno.
int settle_made_folder(int folder_fd, int parent_fd) {
    UniqueFd dir(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fchmod(dir.get(), 0755) != 0)
        return errno;
    return sync_folder(parent_fd).value();
}

// Who besides root may change a folder of root's: "every user", "the group <name>", or none.
std::optional<std::string> also_writable_by(const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0)
        return "every user";
    if ((st.st_mode & S_IWGRP) == 0)
        return std::nullopt;
    std::string name = std::to_string(st.st_gid);
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        name = found->gr_name;
    return "the group " + name;
}

// Why a folder isn't an administrator's, or none: it must be root's and writable by root alone.
// Above a walk, a sticky folder of root's (/tmp) counts as root's alone for the folders of
// root's in it, which nobody else may rename or remove; the next one is checked in turn.
std::optional<std::string> not_administrators(const struct stat& st, const fs::path& folder,
                                              bool sticky_counts = false) {
    if (st.st_uid != 0)
        return shown(folder) +
               " was created by another user, not an administrator; remove it and try again";
    if (sticky_counts && (st.st_mode & S_ISVTX) != 0)
        return std::nullopt;
    if (auto who = also_writable_by(st))
        // A system folder (Debian's staff-writable /usr/local, say): not one to remove.
        return shown(folder) + " can be changed by " + *who +
               ", not only by an administrator; Loomtide installs there once an administrator "
               "makes it writable by root alone (chmod go-w " +
               shown(folder) + ")";
    return std::nullopt;
}

// The folders above a walk's start are the system's layout and are reached by path, links
// followed. Each one that exists must be an administrator's, both along the path as written
// and along the real path its links lead to: else another user could swap the folder a walk
// starts from for one of their choosing before it is opened.
Result<void> check_folders_above(const fs::path& start) {
    auto check_prefixes = [](const fs::path& path) -> Result<void> {
        fs::path prefix;
        for (const fs::path& part : path) {
            prefix /= part;
            struct stat st {};
            if (::stat(prefix.c_str(), &st) != 0) {
                if (errno == ENOENT)
                    return {};  // made later, by root
                return failure(with_system("can't open " + shown(prefix), errno));
            }
            if (!S_ISDIR(st.st_mode))
                return failure(shown(prefix) + " isn't a folder");
            if (auto why = not_administrators(st, prefix, true))
                return failure(*why);
        }
        return {};
    };
    const fs::path above = start.parent_path();
    LT_TRY(check_prefixes(above));
    std::error_code ec;
    fs::path real = fs::weakly_canonical(above, ec);  // as far as it exists
    if (!ec && real != above)
        LT_TRY(check_prefixes(real));
    return {};
}

// The components of an absolute path, "." and empty ones dropped.
std::vector<std::string> path_names(std::string_view path) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view name = path.substr(start, end - start);
        if (!name.empty() && name != ".")
            names.emplace_back(name);
        start = end + 1;
    }
    return names;
}

// How many leading names of a staged source lie above its staging folder's own files:
// <data folder>/products/<product>/staging. None when the source lies anywhere else.
std::optional<std::size_t> staging_depth(const std::vector<std::string>& names,
                                         const StagingOwner& owner) {
    const std::vector<std::string> data = path_names(owner.data_folder.native());
    const std::size_t depth = data.size() + 3;
    if (!owner.data_folder.is_absolute() || data.empty() || names.size() <= depth ||
        !std::equal(data.begin(), data.end(), names.begin()) || names[data.size()] != "products" ||
        names[data.size() + 2] != "staging")
        return std::nullopt;
    return depth;
}

// Opens the staged file at the absolute path `source` without following a link anywhere on its
// way, as the targets are (`walk_to_staged`), so no swapped folder can make root read, or even
// open, something else (a device, another user's file). Where owners are checked, the file must
// also be the asking user's, in that user's staging folder: root must not read, and place where
// others can read, a file that user couldn't. A source elsewhere is refused by its path before
// anything is opened, and the walk stops at the first folder from the data folder down that
// isn't the user's, before looking into it: no error tells whether something exists in another
// user's folder. With the context's `user_files`, the walk runs with that user's rights.
// With `last`, the walk goes through the folders held from the walk before where it may
// (`walk_to_staged`); an opener of the user's holds its own.
Result<StagedFile> open_staged(const ApplyContext& context, bool check_owners,
                               const std::string& source, StagedFolders* last) {
    std::vector<std::string> names = path_names(source);
    if (!source.starts_with('/') || names.empty())
        return failure("staged file " + source + " isn't a plain file");
    // Names from this one on must belong to the asking user (the data folder and below).
    std::size_t owned_from = names.size();
    uid_t owner = 0;
    if (check_owners) {
        std::optional<std::size_t> depth;
        if (context.staging_owner)
            depth = staging_depth(names, *context.staging_owner);
        if (!depth)
            return failure("staged file " + source +
                           " isn't in the staging folder of the user who asked for this change");
        owned_from = *depth - 4;
        owner = context.staging_owner->uid;
    }
    if (context.user_files)
        return context.user_files->open_staged(source, owned_from, owner);
    return walk_to_staged(source, owned_from, owner, last);
}

// Makes the missing folders above `folder`, from the top down, adding them to `made`.
Result<void> make_parents(const fs::path& folder, std::vector<MadeFolder>& made) {
    std::vector<fs::path> missing;
    struct stat st {};
    for (fs::path up = folder.parent_path(); !up.empty() && up != up.parent_path();
         up = up.parent_path()) {
        if (::lstat(up.c_str(), &st) == 0)
            break;
        if (errno != ENOENT)
            return failure(with_system("can't open " + shown(up), errno));
        missing.push_back(up);
    }
    std::reverse(missing.begin(), missing.end());  // outermost first
    for (const fs::path& up : missing) {
        UniqueFd parent(::open(up.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent)
            return failure(with_system("can't open " + shown(up.parent_path()), errno));
        const std::string name = up.filename();
        if (::mkdirat(parent.get(), name.c_str(), 0755) != 0) {
            if (errno == EEXIST)
                continue;
            return failure(with_system("can't create " + shown(up), errno));
        }
        UniqueFd fd(
            ::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return failure(with_system("can't create " + shown(up), errno));
        if (::fstat(fd.get(), &st) != 0)
            return failure(with_system("can't inspect " + shown(up), errno));
        made.push_back({std::move(parent), name, st.st_ino, up});
        if (int err = settle_made_folder(fd.get(), made.back().parent.get()))
            return failure(with_system("can't create " + shown(up), err));
    }
    return {};
}

// Every writer holds a lock for writing on its own temporary file from just after creating it
// until the file has its name: the file is created readable by its owner alone, and only its
// owner (root, in the helper) can open it for writing, which such a lock needs. So nobody else
// can take or hold it, and a temporary file whose lock is free or only shared is one that no
// run is writing. No lock is ever waited for.
bool lock_for_writing(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether the temporary file open as `fd` is a dead run's. One that is free gets this sweep's
// lock first, so that no writer can still be starting on it.
bool is_dead_temp(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_WRLCK)
        return false;  // a writer at work
    return probe.l_type == F_RDLCK || lock_for_writing(fd);
}

struct Temp {
    std::string name;
    UniqueFd fd;
    std::pair<dev_t, ino_t> id{};
};

// A new temporary file for `target_name` in the held folder, locked for writing. A sweep that
// took the file for a dead run's between its creation and the lock has it, or has removed it:
// then another name is tried.
tl::expected<Temp, int> create_temp(int dir_fd, std::string_view target_name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        Temp temp{temp_part_name(target_name), {}};
        temp.fd = UniqueFd(::openat(dir_fd, temp.name.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!temp.fd)
            return tl::make_unexpected(errno);
        // A file system that refuses every lock (a network home whose lock manager can't be
        // reached) refuses the sweep's probe too, so no sweep there takes the file for a dead
        // run's: it is written without the lock.
        const bool locked = lock_for_writing(temp.fd.get());
        const bool cannot_lock = !locked && (errno == ENOLCK || errno == EOPNOTSUPP);
        struct stat st {};
        if ((locked || cannot_lock) && ::fstat(temp.fd.get(), &st) == 0) {
            temp.id = {st.st_dev, st.st_ino};
            if (still_ours(dir_fd, temp.name, temp.id))
                return temp;
        }
        discard_temp(dir_fd, temp.name, temp.fd.get());
    }
    return tl::make_unexpected(EAGAIN);
}

// The folders looked through for stale temporary files during the current plan run.
std::mutex swept_mutex;
std::set<std::pair<dev_t, ino_t>> swept;

Result<fs::path> install_folder(const ApplyContext& context, InstallTarget target) {
    auto folder = context.install_folders.find(target);
    if (folder == context.install_folders.end())
        return failure(std::string(target_name(target)) + " isn't an allowed install folder here");
    return folder->second;
}

}  // namespace

Result<std::optional<UniqueFd>> check_folder_owner(int parent_fd, const fs::path& name,
                                                   const fs::path& folder, bool check_owners) {
    // O_PATH opens whatever is there, a link included, without side effects.
    UniqueFd fd(::openat(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<UniqueFd>();
        return failure(with_system("can't open " + shown(folder), errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return failure(with_system("can't inspect " + shown(folder), errno));
    if (S_ISLNK(st.st_mode))
        return failure(shown(folder) +
                       " is a link or junction; Loomtide never installs through links");
    if (!S_ISDIR(st.st_mode))
        return failure(shown(folder) + " isn't a folder");
    if (check_owners) {
        if (auto why = not_administrators(st, folder))
            return failure(*why);
    }
    return std::optional<UniqueFd>(std::move(fd));
}

Result<std::optional<HeldFolders>> create_dirs_checked(const fs::path& install_folder,
                                                       std::span<const std::string> components,
                                                       IfMissing if_missing, bool check_owners) {
    const bool create = if_missing == IfMissing::create;
    HeldFolders held;
    held.path = install_folder;
    // The install folder is opened by its path (only its own last component is not followed,
    // as for any path handed to the system); every later one relative to the one before.
    auto step = [&](int parent_fd, const fs::path& open_name) -> Result<bool> {
        LT_ASSIGN_OR_RETURN(auto fd,
                            check_folder_owner(parent_fd, open_name, held.path, check_owners));
        if (!fd) {
            if (!create)
                return false;
            UniqueFd parent(parent_fd == AT_FDCWD ? ::open(held.path.parent_path().c_str(),
                                                           O_PATH | O_DIRECTORY | O_CLOEXEC)
                                                  : ::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
            if (!parent)
                return failure(with_system("can't create " + shown(held.path), errno));
            const std::string name = held.path.filename();
            bool made = ::mkdirat(parent.get(), name.c_str(), 0755) == 0;
            if (!made && errno != EEXIST)
                return failure(with_system("can't create " + shown(held.path), errno));
            LT_ASSIGN_OR_RETURN(fd,
                                check_folder_owner(parent_fd, open_name, held.path, check_owners));
            if (!fd)
                return failure(shown(held.path) + " vanished");
            if (made) {
                struct stat st {};
                if (::fstat(fd->get(), &st) != 0)
                    return failure(with_system("can't inspect " + shown(held.path), errno));
                held.made.push_back({std::move(parent), name, st.st_ino, held.path});
                if (int err = settle_made_folder(fd->get(), held.made.back().parent.get()))
                    return failure(with_system("can't create " + shown(held.path), err));
            }
        }
        held.fds.push_back(std::move(*fd));
        return true;
    };

    if (check_owners)
        LT_TRY(check_folders_above(install_folder));
    // A fresh machine or account has none of these folders yet: the install folder comes with
    // its missing parents (they are the system's or the user's, never a plan's).
    if (create)
        LT_TRY(make_parents(install_folder, held.made));
    LT_ASSIGN_OR_RETURN(bool found, step(AT_FDCWD, install_folder));
    if (!found)
        return std::optional<HeldFolders>();
    for (const std::string& name : components) {
        held.path /= name;
        LT_ASSIGN_OR_RETURN(found, step(held.fd(), name));
        if (!found)
            return std::optional<HeldFolders>();
    }
    return std::optional<HeldFolders>(std::move(held));
}

void FolderFlushes::add(int dir_fd, const fs::path& folder) {
    // Few enough open at once that a run never runs out of descriptors for its own walks.
    constexpr std::size_t most_held = 64;
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0)
        return;
    std::scoped_lock lock(mutex_);
    if (folders_.contains({st.st_dev, st.st_ino}))
        return;
    if (folders_.size() >= most_held)
        flush_held();
    UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (outcome_)
            outcome_ = failure(with_system("can't save the changes to " + shown(folder), errno));
        return;
    }
    folders_.emplace(std::pair{st.st_dev, st.st_ino}, Folder{std::move(fd), folder});
}

void FolderFlushes::flush_held() {
    for (auto& [id, folder] : folders_)
        // A folder removed since (ENOENT where flushes go by name) has nothing to flush.
        if (::fsync(folder.fd.get()) != 0 && errno != EINVAL && errno != ENOENT && outcome_)
            outcome_ =
                failure(with_system("can't save the changes to " + shown(folder.shown), errno));
    folders_.clear();
}

Result<void> FolderFlushes::flush() {
    std::scoped_lock lock(mutex_);
    flush_held();
    return std::exchange(outcome_, Result<void>());
}

void take_back(std::vector<MadeFolder> made, FolderFlushes& flushes) {
    auto depth = [](const MadeFolder& folder) { return path_names(folder.path.native()).size(); };
    std::stable_sort(made.begin(), made.end(),
                     [&](const MadeFolder& a, const MadeFolder& b) { return depth(a) > depth(b); });
    for (const MadeFolder& folder : made) {
        struct stat st {};
        if (::fstatat(folder.parent.get(), folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode) && st.st_ino == folder.ino &&
            ::unlinkat(folder.parent.get(), folder.name.c_str(), AT_REMOVEDIR) == 0)
            flushes.add(folder.parent.get(), folder.path.parent_path());
    }
}

void sweep_stale_temps(int dir_fd) {
    struct stat folder {};
    if (::fstat(dir_fd, &folder) != 0)
        return;
    {
        std::lock_guard lock(swept_mutex);
        if (!swept.insert({folder.st_dev, folder.st_ino}).second)
            return;
    }
    UniqueFd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (dir == nullptr)
        return;
    listing.release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (is_temp_part_name(entry->d_name))
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        UniqueFd temp(::openat(dir_fd, name.c_str(),
                               O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (temp && is_dead_temp(temp.get()) && still_ours(dir_fd, name, temp.get()))
            ::unlinkat(dir_fd, name.c_str(), 0);
    }
}

std::vector<std::string> entry_names(int dir_fd) {
    std::vector<std::string> names;
    UniqueFd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (dir == nullptr)
        return names;
    listing.release();
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

void sweep_again() {
    std::lock_guard lock(swept_mutex);
    swept.clear();
}

std::string temp_part_name(std::string_view target_name) {
    std::string seed = "SystemTime { intervals: " + std::to_string(file_time_now()) + " }" +
                       std::to_string(::getpid());
    std::string digits = blake3_hex(as_bytes(seed)).substr(0, 12);
    // Linux limits a name to 255 bytes, so long multi-byte names are cut further.
    std::string_view stem = first_chars(target_name, 100, 200);
    return "." + std::string(stem) + ".loomtide-" + digits + "-" +
           std::to_string(temp_counter.fetch_add(1)) + ".part";
}

Result<void> replace_file_at(int dir_fd, std::string_view name, std::string_view bytes,
                             mode_t mode) {
    return replace_file_at(
        dir_fd, name,
        [&](int fd) -> Result<void> {
            // The system's message alone, as for the other steps: the caller says what was
            // written.
            if (auto all = lt::write_all(fd, bytes); !all)
                return failure(std::move(all).error().message);
            return {};
        },
        mode);
}

Result<void> replace_file_at(int dir_fd, std::string_view name,
                             const std::function<Result<void>(int fd)>& write, mode_t mode) {
    auto cant = [](int err) { return failure(system_message(err)); };
    sweep_stale_temps(dir_fd);
    auto temp = create_temp(dir_fd, name);
    if (!temp)
        return cant(temp.error());
    const int fd = temp->fd.get();
    auto written = [&]() -> Result<void> {
        if (::fchmod(fd, mode) != 0)
            return cant(errno);
        LT_TRY(write(fd));
        if (::fsync(fd) != 0)
            return cant(errno);
        if (!still_ours(dir_fd, temp->name, fd))
            return cant(ESTALE);
        if (::renameat(dir_fd, temp->name.c_str(), dir_fd, std::string(name).c_str()) != 0)
            return cant(errno);
        return {};
    }();
    if (!written) {
        discard_temp(dir_fd, temp->name, fd);
        return written;
    }
    if (auto ec = sync_folder(dir_fd))
        return cant(ec.value());
    return {};
}

PreparedPlacement::~PreparedPlacement() {
    if (temp_fd_ && !held_.fds.empty())
        discard_temp(held_.fd(), temp_, temp_fd_.get());
}

namespace {

// Whether the folders held in `last` are still those a walk to `components` below `folder`
// would check and hold now: each at its name in the held one above it (the install folder at
// its path), not a link, a folder passing the walk's owner checks, and the very folder that was
// checked before.
bool still_held(const TargetFolders& last, const fs::path& folder,
                const std::vector<std::string>& components, bool check_owners) {
    if (last.install_folder != folder || last.components != components ||
        last.check_owners != check_owners || last.held.fds.size() != components.size() + 1 ||
        last.ids.size() != last.held.fds.size())
        return false;
    for (std::size_t i = 0; i < last.held.fds.size(); ++i) {
        struct stat st {};
        const int parent = i == 0 ? AT_FDCWD : last.held.fds[i - 1].get();
        const char* name = i == 0 ? folder.c_str() : components[i - 1].c_str();
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            std::pair{st.st_dev, st.st_ino} != last.ids[i] ||
            (check_owners && not_administrators(st, {})))
            return false;
    }
    return true;
}

// The folder a placement's name goes in, walked to and checked, holding that folder alone:
// through the folders held in `kept` from the thread's last placement where they are still
// the way (`still_held`), else from the install folder, the folders above it checked as well,
// and then held in `kept` for the next. The folders made on the way go to `made`, when given.
Result<HeldFolders> walk_to_target(const fs::path& folder, std::vector<std::string> components,
                                   bool check_owners, std::vector<MadeFolder>* made,
                                   std::optional<TargetFolders>& kept) {
    if (!kept || !still_held(*kept, folder, components, check_owners)) {
        kept.reset();
        LT_ASSIGN_OR_RETURN(
            auto walked, create_dirs_checked(folder, components, IfMissing::create, check_owners));
        if (made)
            std::move(walked->made.begin(), walked->made.end(), std::back_inserter(*made));
        walked->made.clear();
        std::vector<std::pair<dev_t, ino_t>> ids;
        for (const UniqueFd& fd : walked->fds) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0)
                return failure(with_system("can't inspect " + shown(walked->path), errno));
            ids.emplace_back(st.st_dev, st.st_ino);
        }
        kept = TargetFolders{
            folder, std::move(components), check_owners, std::move(*walked), std::move(ids), false};
    }
    // A placement waiting for its name holds the folder alone: a batch of them holds two
    // descriptors each.
    HeldFolders held;
    held.path = kept->held.path;
    held.fds.emplace_back(::fcntl(kept->held.fd(), F_DUPFD_CLOEXEC, 0));
    if (!held.fds.back())
        return failure(with_system("can't open " + shown(held.path), errno));
    return held;
}

}  // namespace

Result<PreparedPlacement> prepare_placement(const ApplyContext& context, bool check_owners,
                                            const op::Place& op, std::vector<MadeFolder>* made,
                                            Flush flush, PlacementWalks* walks) {
    LT_ASSIGN_OR_RETURN(auto components, parse_relative_path(op.path));

    LT_ASSIGN_OR_RETURN(StagedFile staged, open_staged(context, check_owners, op.source,
                                                       walks ? &walks->staged : nullptr));
    if (static_cast<std::uint64_t>(staged.st.st_size) != op.size)
        return failure("staged file " + op.source + " has the wrong size");

    LT_ASSIGN_OR_RETURN(fs::path folder, install_folder(context, op.root));
    std::string last = components.back();
    components.pop_back();
    std::optional<TargetFolders> scratch;
    std::optional<TargetFolders>& kept = walks ? walks->target : scratch;
    LT_ASSIGN_OR_RETURN(auto held,
                        walk_to_target(folder, std::move(components), check_owners, made, kept));
    int dir_fd = held.fd();
    fs::path target = held.path / last;
    std::string where = std::string(target_name(op.root)) + "/" + op.path;

    auto existing = look_at(dir_fd, last);
    if (!existing)
        return failure(with_system("can't inspect " + where, existing.error()));
    if (existing->exists) {
        if (op.seed)
            return PreparedPlacement();
        if (S_ISDIR(existing->st.st_mode))
            return failure("can't install " + where + ": a folder is in the way");
    }

    if (!kept->swept) {
        sweep_stale_temps(dir_fd);
        kept->swept = true;
    }
    auto temp = create_temp(dir_fd, last);
    if (!temp)
        return failure(with_system("can't write " + where, temp.error()));
    PreparedPlacement prepared;
    prepared.held_ = std::move(held);
    prepared.temp_ = std::move(temp->name);
    prepared.temp_fd_ = std::move(temp->fd);
    prepared.temp_id_ = temp->id;
    prepared.name_ = std::move(last);
    prepared.full_ = std::move(target);
    // Created readable by root alone; the mode is set explicitly once the copy is verified, so
    // that the process's umask can't hide the file from users either. A failure ends
    // `prepared`, which deletes the temporary file.
    mode_t mode = op.executable ? 0755 : 0644;
    LT_TRY(
        copy_verified(staged.fd.get(), op, {prepared.temp_fd_.get(), prepared.full_, mode, flush}));
    return prepared;
}

void DiskFlushes::add(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error_ = error_ ? error_ : errno;
        return;
    }
    add(fd, st.st_dev);
}

void DiskFlushes::add(int fd, dev_t disk) {
    if (disks_.contains(disk))
        return;
    // A folder held as a path is opened itself: a flush needs a descriptor that reads.
    UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own && errno == ENOTDIR)
        own = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) {
        error_ = error_ ? error_ : errno;
        return;
    }
    disks_.emplace(disk, std::move(own));
}

int DiskFlushes::flush() {
    for (auto& [disk, fd] : disks_)
        if (::syncfs(fd.get()) != 0 && !error_)
            error_ = errno;
    disks_.clear();
    return std::exchange(error_, 0);
}

Result<Placement> publish_placement(PreparedPlacement& prepared, Flush flush) {
    if (prepared.skipped())
        return Placement::skipped;
    const int dir_fd = prepared.held_.fd();
    const std::string& temp = prepared.temp_;
    auto cant = [&](int err) {
        return failure(with_system("can't replace " + shown(prepared.full_), err));
    };
    // Linux cannot rename by handle: make sure the name still is the file we wrote.
    if (!still_ours(dir_fd, temp, prepared.temp_id_))
        return failure("can't replace " + shown(prepared.full_) +
                       ": the temporary file was replaced");
    if (::renameat(dir_fd, temp.c_str(), dir_fd, prepared.name_.c_str()) != 0)
        return cant(errno);
    prepared.temp_fd_.reset();  // it has its name now: nothing to delete any more
    if (flush == Flush::now)
        if (auto ec = sync_folder(dir_fd))
            return cant(ec.value());
    return Placement::placed;
}

Result<Placement> place_file(const ApplyContext& context, bool check_owners, const op::Place& op) {
    LT_ASSIGN_OR_RETURN(PreparedPlacement prepared, prepare_placement(context, check_owners, op));
    return publish_placement(prepared);
}

Result<Removal> remove_file(const ApplyContext& context, bool check_owners, InstallTarget root,
                            std::string_view path, FolderFlushes& flushes,
                            std::optional<RemovalFolder>* last_folder) {
    LT_ASSIGN_OR_RETURN(auto components, parse_relative_path(path));
    LT_ASSIGN_OR_RETURN(fs::path folder, install_folder(context, root));
    std::string where = std::string(target_name(root)) + "/" + std::string(path);
    std::string last = components.back();
    components.pop_back();
    const std::string_view in =
        path.substr(0, path.size() - std::min(path.size(), last.size() + 1));

    Result<std::optional<HeldFolders>> held{std::nullopt};
    if (last_folder && *last_folder && (*last_folder)->root == root && (*last_folder)->path == in) {
        held = std::optional<HeldFolders>(std::move((*last_folder)->held));
        last_folder->reset();
    } else {
        held = create_dirs_checked(folder, components, IfMissing::give_none, check_owners);
    }
    if (!held)
        return Removal{Removal::Kind::left_in_place,
                       "Left " + where + " in place: " + held.error().message};
    if (!*held)
        return Removal{Removal::Kind::absent, {}};
    // Held for the next removal in the same folder, whatever this one finds.
    struct KeepFolder {
        std::optional<RemovalFolder>* last;
        InstallTarget root;
        std::string_view in;
        std::optional<HeldFolders>& held;
        ~KeepFolder() {
            if (last && held) {
                held->fds.erase(held->fds.begin(), held->fds.end() - 1);
                last->emplace(RemovalFolder{root, std::string(in), std::move(*held)});
            }
        }
    } keep{last_folder, root, in, *held};
    int dir_fd = (*held)->fd();
    sweep_stale_temps(dir_fd);

    auto entry = look_at(dir_fd, last);
    if (!entry)
        return failure(with_system("can't remove " + where, entry.error()));
    if (!entry->exists)
        return Removal{Removal::Kind::absent, {}};
    if (!S_ISREG(entry->st.st_mode))
        return Removal{Removal::Kind::left_in_place,
                       "Left " + where + " in place: it isn't a regular file"};
    if (::unlinkat(dir_fd, last.c_str(), 0) != 0) {
        if (errno == ENOENT)
            return Removal{Removal::Kind::absent, {}};
        return failure(with_system("can't remove " + where, errno));
    }
    flushes.add(dir_fd, (*held)->path);
    stop_point("removing");
    return Removal{Removal::Kind::removed, {}};
}

Result<void> remove_empty_dirs(const ApplyContext& context, bool check_owners, InstallTarget root,
                               std::string_view path, FolderFlushes& flushes) {
    LT_ASSIGN_OR_RETURN(auto components, parse_relative_path(path));
    LT_ASSIGN_OR_RETURN(fs::path folder, install_folder(context, root));
    for (std::size_t k = components.size(); k >= 1; --k) {
        std::span<const std::string> above(components.data(), k - 1);
        auto held = create_dirs_checked(folder, above, IfMissing::give_none, check_owners);
        if (!held)
            return {};
        if (!*held)
            continue;  // gone already (a run stopped part way): the folders above may be left
        int dir_fd = (*held)->fd();
        const std::string& name = components[k - 1];
        auto entry = look_at(dir_fd, name);
        if (!entry)
            return failure(
                with_system("can't inspect " + shown((*held)->path / name), entry.error()));
        if (!entry->exists)
            continue;
        if (!S_ISDIR(entry->st.st_mode))
            return {};
        stop_point("pruning");
        // rmdir refuses a folder that still has entries, and a link is never a directory here.
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0)
            return {};
        flushes.add(dir_fd, (*held)->path);
    }
    return {};
}

}  // namespace lt::helper
