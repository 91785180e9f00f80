#pragma once

// The library's locked state, for the modules of client/library alone (the dependency check
// refuses this header anywhere else): the queue, the catalogue, what detection found, the
// generations that make stale work drop its result, and the locks that keep runs apart, each
// with its rank.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/trash.h"
#include "client/library/job_queue.h"
#include "client/library/library.h"
#include "client/model/catalogue.h"
#include "client/model/payloads.h"
#include "core/clock.h"
#include "core/guarded.h"

namespace lt::library {

class DetectionExecutor;

/// What a lock that guards a stretch of work rather than a value holds.
struct Stretch {};

struct ManifestCache {
    std::filesystem::path path;
    Guarded<ManifestMap> map{"manifest cache lock"};
};

struct LibraryState {
    explicit LibraryState(const std::filesystem::path& data_dir)
        : jobs_file(data_dir / "jobs.json"), trash(data_dir / "trash") {}

    ManifestCache manifest_cache;
    Guarded<JobQueue> jobs{"queue lock", LockRank::queue};
    /// Wakes the job-queue loop; a wake given while nobody waits is kept.
    Notify wake;
    /// Where the rows and the kinds of their jobs outlive the launcher (JobRecord).
    std::filesystem::path jobs_file;
    /// Set when jobs.json was there but broken and couldn't be set aside: it is never written.
    std::optional<Error> jobs_file_blocked;
    /// Held while jobs.json is written, the rows copied under "queue lock" inside it: the last
    /// write holds the latest rows.
    Guarded<Stretch> jobs_file_write{"jobs file lock", LockRank::writer};
    /// The saves of jobs.json that callers wait for (queue.cpp): one write at a time, and each
    /// covers every change made before it started, so a burst of asks shares a few writes
    /// rather than each writing the whole file.
    struct JobRecordSaves {
        bool writing = false;             // a caller is writing for everyone waiting
        std::uint64_t changes_saved = 0;  // every change up to this one has been written
    };
    Guarded<JobRecordSaves> job_record_saves{"job record saves lock"};
    /// Notified after each change of `job_record_saves`.
    std::condition_variable job_records_written;
    /// The newest change of the queue that a "library" event answering asks has shown
    /// (snapshot.cpp).
    Guarded<std::uint64_t> queue_shown{"queue shown lock", LockRank::shown};
    /// How many times jobs.json was written or removed.
    std::atomic<std::uint64_t> job_record_writes{0};
    /// The release server's catalogue, in its order.
    Guarded<std::vector<model::Product>> catalog{"catalog lock", LockRank::catalog};
    /// Products found on disk, by slug in byte order.
    Guarded<std::map<std::string, model::DetectedProduct>> detected{"detected lock"};
    /// Bumped to make a detection run under way drop its result.
    std::atomic<std::uint64_t> detection_generation{0};
    /// See `Library::account_generation`.
    std::atomic<std::uint64_t> account_generation{0};
    /// Held while a product's records are brought into agreement with its disk (reconcile.h),
    /// so two of those never interleave.
    Guarded<Stretch> reconcile_run{"reconcile lock", LockRank::reconcile};
    /// Held by a detection run for its whole length, so runs never overlap.
    Guarded<Stretch> detection_run{"detection lock", LockRank::detection};
    /// The thread that `refresh_detected` hands runs to; none until the launcher makes one.
    std::atomic<DetectionExecutor*> detection_executor{nullptr};
    /// Where finished jobs put the folders they no longer need; emptied by its own thread.
    engine::Trash trash;
};

inline LibraryState& state_of(Library& library) {
    return *library.state_;
}

inline const LibraryState& state_of(const Library& library) {
    return *library.state_;
}

/// What stands for the product's manifest.json in a saved row (JobRecord::records): its
/// identity and last change, or "none" when there is none; none when it can't be looked at.
std::optional<std::string> records_stamp(const std::filesystem::path& product_dir);

}  // namespace lt::library
