#pragma once

// Records the flushes and renames this test program makes, in order, so a test can tell whether
// a rename that publishes a file came after the file's flush and before its folder's. Linking
// lt_sync_journal into a test program puts it between the program and the C library.

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace lt::test_support {

struct SyncEvent {
    enum class Kind { sync_file, sync_folder, rename };
    Kind kind;
    dev_t dev = 0;
    ino_t ino = 0;     // sync: the flushed object; rename: the file that got the new name
    ino_t folder = 0;  // rename: the folder the new name is in
};

/// Starts a new journal (and ends the old one).
void start_sync_journal();
/// What was recorded since the start.
std::vector<SyncEvent> sync_journal();

/// Whether the journal shows `file` flushed, then given its name by a rename, then its folder
/// flushed: what leaves it in place after a power cut.
bool published_durably(const std::vector<SyncEvent>& journal, const std::filesystem::path& file);

}  // namespace lt::test_support
