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

std::mutex journal_mutex;
std::vector<lt::test_support::SyncEvent> journal;
bool recording = false;

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void record(SyncEvent event) {
    std::lock_guard lock(journal_mutex);
    if (recording)
        journal.push_back(event);
}

void record_sync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0)
        record({S_ISDIR(st.st_mode) ? SyncEvent::Kind::sync_folder : SyncEvent::Kind::sync_file,
                st.st_dev, st.st_ino, 0});
}

// The file about to be renamed and the folder its new name goes into.
void record_rename(int from_dir, const char* from, int to_dir, const char* to) {
    struct stat file {
    }, folder{};
    if (::fstatat(from_dir, from, &file, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    std::string parent = std::filesystem::path(to).parent_path().string();
    int found = parent.empty() ? ::fstatat(to_dir, ".", &folder, 0)
                               : ::fstatat(to_dir, parent.c_str(), &folder, 0);
    if (found == 0)
        record({SyncEvent::Kind::rename, file.st_dev, file.st_ino, folder.st_ino});
}

}  // namespace

void start_sync_journal() {
    std::lock_guard lock(journal_mutex);
    journal.clear();
    recording = true;
}

std::vector<SyncEvent> sync_journal() {
    std::lock_guard lock(journal_mutex);
    return journal;
}

bool published_durably(const std::vector<SyncEvent>& events, const std::filesystem::path& file) {
    struct stat placed {
    }, parent{};
    if (::stat(file.c_str(), &placed) != 0 || ::stat(file.parent_path().c_str(), &parent) != 0)
        return false;
    auto is = [](SyncEvent::Kind kind, ino_t ino) {
        return [=](const SyncEvent& e) { return e.kind == kind && e.ino == ino; };
    };
    auto synced =
        std::find_if(events.begin(), events.end(), is(SyncEvent::Kind::sync_file, placed.st_ino));
    if (synced == events.end())
        return false;
    auto renamed = std::find_if(synced, events.end(), [&](const SyncEvent& e) {
        return e.kind == SyncEvent::Kind::rename && e.ino == placed.st_ino &&
               e.folder == parent.st_ino;
    });
    if (renamed == events.end())
        return false;
    return std::find_if(renamed, events.end(), is(SyncEvent::Kind::sync_folder, parent.st_ino)) !=
           events.end();
}

}  // namespace lt::test_support

// The C library's entry points, recorded on the way through.
extern "C" {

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
}
