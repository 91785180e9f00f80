#pragma once

// Records the flushes, renames, removals and new folders this test program makes, in order, so a
// test can tell whether a change to a folder's names reached the disk: a rename that publishes a
// file after the file's flush and before its folder's, a removal or a new folder before the
// flush of the folder it changed; a flush of a whole file system (syncfs) flushes every file and
// folder on it. Linking lt_sync_journal into a test program puts it between
// the program and the C library.

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace lt::test_support {

struct SyncEvent {
    enum class Kind { sync_file, sync_folder, sync_disk, rename, remove, make_folder };
    Kind kind;
    dev_t dev = 0;
    // sync: the flushed object (none for a disk); rename: the file that got the new name; remove:
    // what lost its name; make_folder: the new folder
    ino_t ino = 0;
    ino_t folder = 0;  // rename, remove, make_folder: the folder whose names changed
};

/// Starts a new journal (and ends the old one).
void start_sync_journal();
/// What was recorded since the start.
std::vector<SyncEvent> sync_journal();

/// Whether the journal shows `file` flushed, then given its name by a rename, then its folder
/// flushed: what leaves it in place after a power cut.
bool published_durably(const std::vector<SyncEvent>& journal, const std::filesystem::path& file);

/// Whether something was removed from `folder` and the folder flushed after the last removal.
bool removals_flushed(const std::vector<SyncEvent>& journal, const std::filesystem::path& folder);

/// Whether the journal shows `folder` made and then the folder it was made in flushed.
bool made_durably(const std::vector<SyncEvent>& journal, const std::filesystem::path& folder);

}  // namespace lt::test_support
