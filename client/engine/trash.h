#pragma once

// Folders a finished job no longer needs (an installed product's chunk cache and staging
// folder, gigabytes; an uninstalled product's folder) are moved into the data folder's "trash"
// and deleted there by a thread of their own. Deleting is slow where the disk discards freed
// blocks as they go, and the job is over by then: the user shouldn't wait for it. Whatever a
// crash or a quit leaves in the trash is deleted at the next start.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/result.h"

namespace lt::engine {

class Trash {
public:
    /// `folder` must lie on the file system of what is discarded into it (the data folder's);
    /// what a run before left in it is deleted from now on.
    explicit Trash(std::filesystem::path folder);
    Trash(const Trash&) = delete;
    Trash& operator=(const Trash&) = delete;
    /// Stops between two files; the rest is deleted at the next start.
    ~Trash();

    /// Moves `path` (a file or a folder with everything in it) into the trash and has it deleted
    /// there; where it can't be moved, deletes it here and now. Nothing there is nothing to do.
    /// An error means `path` is still there.
    [[nodiscard]] Result<void> discard(const std::filesystem::path& path);

    /// Waits until everything discarded so far has been deleted (or failed to be).
    void wait_until_emptied();

private:
    void run(std::stop_token stop);

    const std::filesystem::path folder_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t asked_ = 1;  // the first pass takes what an earlier run left
    std::uint64_t emptied_ = 0;
    std::jthread worker_;  // last: it starts once the rest is made
};

/// Deletes `path` and everything below it here and now, never following a link. An error means
/// something of it is still there.
[[nodiscard]] Result<void> delete_now(const std::filesystem::path& path);

}  // namespace lt::engine
