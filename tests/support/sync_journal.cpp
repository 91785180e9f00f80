/*
 * Stands between the program and the C library's flush, rename, removal and folder-making calls.
 * Each call is noted as a SyncEvent, keyed by device and inode, in one mutex-guarded journal, and
 * then passed on to the next definition found by dlsym. Events are kept only after
 * start_sync_journal. sync_journal hands out a copy, and the three checks stat their paths now and
 * search that copy for the order that makes a change durable. Renames are noted before the call
 * whatever its outcome; removals are statted before and noted only on success; new folders are
 * statted after success.
 */
#include "tests/support/sync_journal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace lt::test_support {
namespace {

// Shared by every thread that calls the wrapped functions. recording stays false until
// start_sync_journal, so earlier calls are dropped.
std::mutex journal_mutex;
std::vector<lt::test_support::SyncEvent> journal;
bool recording = false;

template <class F>
F next(const char* name) {
    // RTLD_NEXT finds the next definition after this object in lookup order, so the wrappers below
    // reach the C library instead of calling themselves.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void record(SyncEvent event) {
    std::lock_guard lock(journal_mutex);
    if (recording)
        journal.push_back(event);
}

// fstat decides between a file flush and a folder flush; a descriptor fstat fails on leaves no
// event.
void record_sync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0)
        record({S_ISDIR(st.st_mode) ? SyncEvent::Kind::sync_folder : SyncEvent::Kind::sync_file,
                st.st_dev, st.st_ino, 0});
}

// A whole-file-system flush keeps only the device; ino stays 0.
void record_disk_sync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0)
        record({SyncEvent::Kind::sync_disk, st.st_dev, 0, 0});
}

// Whether `e` flushes the file or folder `ino` of the disk `dev` (of `kind`).
bool flushes(const SyncEvent& e, SyncEvent::Kind kind, dev_t dev, ino_t ino) {
    // A per-object flush matches on kind and inode alone. A disk flush matches anything on the
    // same device.
    return (e.kind == kind && e.ino == ino) ||
           (e.kind == SyncEvent::Kind::sync_disk && e.dev == dev);
}

// The folder that holds the name `path` (relative to `dir`).
bool folder_of(int dir, const char* path, struct stat& folder) {
    // For "a/b" the folder is "a"; for a bare "b" the parent is empty, so the folder is `dir`
    // itself, statted as ".".
    std::string parent = std::filesystem::path(path).parent_path().string();
    return (parent.empty() ? ::fstatat(dir, ".", &folder, 0)
                           : ::fstatat(dir, parent.c_str(), &folder, 0)) == 0;
}

// The file about to be renamed and the folder its new name goes into.
void record_rename(int from_dir, const char* from, int to_dir, const char* to) {
    struct stat file {
    }, folder{};
    // Runs before the real rename, so the inode is the file's while it still has its old name.
    if (::fstatat(from_dir, from, &file, AT_SYMLINK_NOFOLLOW) == 0 && folder_of(to_dir, to, folder))
        record({SyncEvent::Kind::rename, file.st_dev, file.st_ino, folder.st_ino});
}

// What is about to lose its name, and its folder; recorded once the call succeeded.
struct Removal {
    bool known = false;
    struct stat object {
    }, folder{};
};

// Must run before the call, since afterwards the name no longer resolves.
Removal about_to_remove(int dir, const char* path) {
    Removal removal;
    removal.known = ::fstatat(dir, path, &removal.object, AT_SYMLINK_NOFOLLOW) == 0 &&
                    folder_of(dir, path, removal.folder);
    return removal;
}

// Returns rc unchanged so the wrappers can return it directly.
int record_removal(int rc, const Removal& removal) {
    if (rc == 0 && removal.known)
        record({SyncEvent::Kind::remove, removal.folder.st_dev, removal.object.st_ino,
                removal.folder.st_ino});
    return rc;
}

// Only after success does the new folder exist to be statted.
int record_new_folder(int rc, int dir, const char* path) {
    struct stat made {
    }, folder{};
    if (rc == 0 && ::fstatat(dir, path, &made, AT_SYMLINK_NOFOLLOW) == 0 &&
        folder_of(dir, path, folder))
        record({SyncEvent::Kind::make_folder, made.st_dev, made.st_ino, folder.st_ino});
    return rc;
}

}  // namespace

void start_sync_journal() {
    std::lock_guard lock(journal_mutex);
    journal.clear();
    recording = true;
}

std::vector<SyncEvent> sync_journal() {
    std::lock_guard lock(journal_mutex);
    // A copy, so a test can search it while other threads keep recording.
    return journal;
}

// Example of a passing journal: sync_file F, then rename of F into P, then sync_folder P. Each
// search starts at the previous match. The file's current inode must equal the one that was
// renamed, so the file must still be at `file`.
bool published_durably(const std::vector<SyncEvent>& events, const std::filesystem::path& file) {
    struct stat placed {
    }, parent{};
    if (::stat(file.c_str(), &placed) != 0 || ::stat(file.parent_path().c_str(), &parent) != 0)
        return false;
    auto is = [](SyncEvent::Kind kind, dev_t dev, ino_t ino) {
        return [=](const SyncEvent& e) { return flushes(e, kind, dev, ino); };
    };
    auto synced = std::find_if(events.begin(), events.end(),
                               is(SyncEvent::Kind::sync_file, placed.st_dev, placed.st_ino));
    if (synced == events.end())
        return false;
    auto renamed = std::find_if(synced, events.end(), [&](const SyncEvent& e) {
        return e.kind == SyncEvent::Kind::rename && e.ino == placed.st_ino &&
               e.folder == parent.st_ino;
    });
    if (renamed == events.end())
        return false;
    return std::find_if(renamed, events.end(),
                        is(SyncEvent::Kind::sync_folder, parent.st_dev, parent.st_ino)) !=
           events.end();
}

// Example: remove, sync_folder, remove gives false, because only flushes after the last removal
// from the folder count.
bool removals_flushed(const std::vector<SyncEvent>& events, const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return false;
    auto last_removal = std::find_if(events.rbegin(), events.rend(), [&](const SyncEvent& e) {
        return e.kind == SyncEvent::Kind::remove && e.dev == st.st_dev && e.folder == st.st_ino;
    });
    return last_removal != events.rend() &&
           std::find_if(last_removal.base(), events.end(), [&](const SyncEvent& e) {
               return e.dev == st.st_dev &&
                      flushes(e, SyncEvent::Kind::sync_folder, st.st_dev, st.st_ino);
           }) != events.end();
}

// The make_folder event must match the folder's and its parent's current inodes, so a folder made
// again under the same name after removal needs its own event.
bool made_durably(const std::vector<SyncEvent>& events, const std::filesystem::path& folder) {
    struct stat made {
    }, parent{};
    if (::stat(folder.c_str(), &made) != 0 || ::stat(folder.parent_path().c_str(), &parent) != 0)
        return false;
    auto making = std::find_if(events.begin(), events.end(), [&](const SyncEvent& e) {
        return e.kind == SyncEvent::Kind::make_folder && e.dev == made.st_dev &&
               e.ino == made.st_ino && e.folder == parent.st_ino;
    });
    return making != events.end() &&
           std::find_if(making, events.end(), [&](const SyncEvent& e) {
               return e.dev == parent.st_dev &&
                      flushes(e, SyncEvent::Kind::sync_folder, parent.st_dev, parent.st_ino);
           }) != events.end();
}

}  // namespace lt::test_support

// The C library's entry points, recorded on the way through.
extern "C" {

// Each wrapper resolves the real function once, in a function-local static, on its first call.
int syncfs(int fd) {
    lt::test_support::record_disk_sync(fd);
    static auto real = lt::test_support::next<int (*)(int)>("syncfs");
    return real(fd);
}

int fsync(int fd) {
    lt::test_support::record_sync(fd);
    static auto real = lt::test_support::next<int (*)(int)>("fsync");
    return real(fd);
}

int fdatasync(int fd) {
    lt::test_support::record_sync(fd);
    static auto real = lt::test_support::next<int (*)(int)>("fdatasync");
    return real(fd);
}

int rename(const char* from, const char* to) noexcept {
    // AT_FDCWD resolves relative names from the working folder, as the plain call does.
    lt::test_support::record_rename(AT_FDCWD, from, AT_FDCWD, to);
    static auto real = lt::test_support::next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    lt::test_support::record_rename(from_dir, from, to_dir, to);
    static auto real =
        lt::test_support::next<int (*)(int, const char*, int, const char*)>("renameat");
    return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned int flags) noexcept {
    lt::test_support::record_rename(from_dir, from, to_dir, to);
    static auto real =
        lt::test_support::next<int (*)(int, const char*, int, const char*, unsigned int)>(
            "renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) noexcept {
    // The stat comes before the real unlink; the event is added only if it returned 0.
    auto removal = lt::test_support::about_to_remove(AT_FDCWD, path);
    static auto real = lt::test_support::next<int (*)(const char*)>("unlink");
    return lt::test_support::record_removal(real(path), removal);
}

int unlinkat(int dir, const char* path, int flags) noexcept {
    auto removal = lt::test_support::about_to_remove(dir, path);
    static auto real = lt::test_support::next<int (*)(int, const char*, int)>("unlinkat");
    return lt::test_support::record_removal(real(dir, path, flags), removal);
}

int rmdir(const char* path) noexcept {
    auto removal = lt::test_support::about_to_remove(AT_FDCWD, path);
    static auto real = lt::test_support::next<int (*)(const char*)>("rmdir");
    return lt::test_support::record_removal(real(path), removal);
}

int mkdir(const char* path, mode_t mode) noexcept {
    static auto real = lt::test_support::next<int (*)(const char*, mode_t)>("mkdir");
    // The real call runs first, so the new folder can be statted.
    return lt::test_support::record_new_folder(real(path, mode), AT_FDCWD, path);
}

int mkdirat(int dir, const char* path, mode_t mode) noexcept {
    static auto real = lt::test_support::next<int (*)(int, const char*, mode_t)>("mkdirat");
    return lt::test_support::record_new_folder(real(dir, path, mode), dir, path);
}
}
