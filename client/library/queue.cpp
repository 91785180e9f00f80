#include "client/library/queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "client/engine/applier.h"
#include "client/engine/install_locations.h"
#include "client/engine/intent_run.h"
#include "client/engine/pending.h"
#include "client/engine/stored_records.h"
#include "client/engine/uninstall_files.h"
#include "client/library/catalogue.h"
#include "client/library/errors.h"
#include "client/library/library_internal.h"
#include "client/library/log_targets.h"
#include "client/library/progress.h"
#include "client/library/reconcile.h"
#include "client/library/snapshot.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/product_id.h"
#include "core/unique_fd.h"

namespace lt::library {

namespace {

// Runs the job; an exception escaping it becomes a failure of that job, not of the loop.
Result<void> run_guarded(QueueServices& services, Job& job, std::stop_token stop) {
    try {
        return services.run_job(job, std::move(stop));
    } catch (const std::exception& e) {
        return fail("internal", std::string("unexpected error: ") + e.what());
    } catch (...) {
        return fail("internal", "unexpected error");
    }
}

void launch_after(QueueServices& services, std::string_view slug) {
    Result<void> started = [&]() -> Result<void> {
        try {
            return services.launch_installed(slug);
        } catch (const std::exception& e) {
            return fail("launch_failed", std::string("unexpected error: ") + e.what());
        }
    }();
    if (!started)
        emit_notice(services.app, started.error().message);
}

void withdraw(JobQueue& q, std::string_view slug) {
    std::erase_if(q.queue, [&](const Job& job) { return job.slug == slug; });
    q.downloads.erase(std::string(slug));
    q.launch_after_job.erase(std::string(slug));
    q.stopped.erase(std::string(slug));
}

}  // namespace

std::optional<std::string> records_stamp(const std::filesystem::path& product_dir) {
    struct stat st {};
    if (::lstat((product_dir / engine::manifest_file_name).c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? std::optional<std::string>("none")
                                                   : std::nullopt;
    return fmt::format("{}:{}:{}:{}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec);
}

namespace {

// Writes jobs.json; the caller holds the file's lock.
void write_job_records(LibraryState& state, const std::vector<JobRecord>& records) {
    Result<void> saved = [&]() -> Result<void> {
        if (state.jobs_file_blocked)
            return fail(*state.jobs_file_blocked);
        if (records.empty()) {
            if (::unlink(state.jobs_file.c_str()) != 0)
                return errno == ENOENT ? Result<void>() : fail(errno_error(errno));
            // Flushed, or a power cut brings back rows of jobs that had ended.
            UniqueFd folder(
                ::open(state.jobs_file.parent_path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
            if (!folder)
                return fail(errno_error(errno));
            if (auto ec = sync_folder(folder.get()))
                return fail(io_error(ec));
            return {};
        }
        LT_ASSIGN_OR_RETURN(std::string text, job_records_text(records));
        std::error_code ec;
        std::filesystem::create_directories(state.jobs_file.parent_path(), ec);
        if (ec)
            return fail(io_error(ec));
        return write_file_atomically(state.jobs_file, text,
                                     std::filesystem::path(state.jobs_file.native() + ".tmp"));
    }();
    ++state.job_record_writes;
    if (!saved)
        LT_LOG_WARN(log_target, "couldn't save the downloads to {}: {}", state.jobs_file.string(),
                    saved.error().message);
}

// Every change up to `changes` is in jobs.json (or its write failed and said so): the jobs
// queued by them may run, and callers waiting for them go on. `wrote` ends the write under way.
void mark_saved(LibraryState& state, std::uint64_t changes, bool wrote = false) {
    state.jobs.with([&](JobQueue& q) { q.changes_saved = std::max(q.changes_saved, changes); });
    state.job_record_saves.with([&](LibraryState::JobRecordSaves& saves) {
        saves.changes_saved = std::max(saves.changes_saved, changes);
        if (wrote)
            saves.writing = false;
    });
    state.job_records_written.notify_all();
}

// Writes the records as they are now; answers the changes the write covers.
std::uint64_t write_current_records(LibraryState& state) {
    return state.jobs_file_write.with([&](Stretch&) {
        std::uint64_t changes = 0;
        std::vector<JobRecord> records = state.jobs.with([&](const JobQueue& q) {
            changes = q.changes;
            return job_records(q);
        });
        const std::filesystem::path products = state.jobs_file.parent_path() / "products";
        for (JobRecord& record : records)
            if (is_product_id(record.row.slug))
                record.records = records_stamp(products / record.row.slug);
        write_job_records(state, records);
        return changes;
    });
}

// Returns once jobs.json holds every change up to `change`. One caller at a time writes, for
// everyone: whoever comes while a write is under way waits for it and, if it started too early
// to cover them, for the next one, which covers every change made until it starts.
void save_job_records_through(LibraryState& state, std::uint64_t change) {
    using Saves = LibraryState::JobRecordSaves;
    for (;;) {
        // Whether this caller writes next: not once a write covered the change.
        const bool writes = state.job_record_saves.with_when(
            state.job_records_written,
            [&](const Saves& saves) { return saves.changes_saved >= change || !saves.writing; },
            [&](Saves& saves) {
                if (saves.changes_saved >= change)
                    return false;
                saves.writing = true;
                return true;
            });
        if (!writes)
            return;
        std::uint64_t covered = 0;
        try {
            covered = write_current_records(state);
        } catch (...) {
            mark_saved(state, 0, true);
            throw;
        }
        mark_saved(state, covered, true);
    }
}

}  // namespace

void save_job_records(Library& library) {
    LibraryState& state = state_of(library);
    save_job_records_through(state, state.jobs.with([](JobQueue& q) { return ++q.changes; }));
}

void note_job_kind(Library& library, std::string_view slug, const JobKind& kind) {
    const bool changed = state_of(library).jobs.with([&](JobQueue& q) {
        if (!q.running || q.running->slug != slug || q.running->kind == kind)
            return false;
        q.running->kind = kind;
        return true;
    });
    if (changed)
        save_job_records(library);
}

Queued queue_job_unsaved(Library& library, Job job, std::optional<std::uint64_t> generation) {
    // No row for what can't be a product: it could be neither run nor taken away again.
    if (!is_product_id(job.slug))
        return {Enqueued::refused, 0};
    Queued queued = state_of(library).jobs.with([&](JobQueue& q) -> Queued {
        if (q.uninstalling.count(job.slug))
            return {Enqueued::uninstalling, 0};
        // The job that is there already may have been queued a moment ago and not be saved yet.
        if (job_pending_for(q, job.slug))
            return {Enqueued::pending, q.changes};
        // Checked under the lock: a job of an account that signed out meanwhile never lands.
        if (generation && library.account_generation() != *generation)
            return {Enqueued::refused, 0};
        // Resume and Retry carry on what the stopped job was doing.
        if (auto stopped = q.stopped.find(job.slug); stopped != q.stopped.end()) {
            job = carried_on(std::move(job), stopped->second);
            q.stopped.erase(stopped);
        }
        model::DownloadEntry row;
        row.slug = job.slug;
        row.name = product_name(library, job.slug);
        q.downloads.insert_or_assign(job.slug, std::move(row));
        job.change = ++q.changes;
        q.queue.push_back(std::move(job));
        return {Enqueued::queued, q.changes};
    });
    // The loop saves the job itself if it gets to it first.
    if (queued.outcome == Enqueued::queued)
        state_of(library).wake.notify();
    return queued;
}

void await_job_records(Library& library, std::uint64_t change) {
    save_job_records_through(state_of(library), change);
}

Enqueued enqueue_job(Library& library, Job job, std::optional<std::uint64_t> generation) {
    Queued queued = queue_job_unsaved(library, std::move(job), generation);
    await_job_records(library, queued.change);
    return queued.outcome;
}

namespace {

// The job at the front of the queue, taken off it with the stop flag it runs under; none when
// no job waits. Jobs of a product being uninstalled wait where they are until the uninstall
// ends, and a job starts only once its record is on disk: a crash meanwhile would leave no row
// of it.
std::optional<std::pair<Job, std::stop_token>> take_next_job(Library& library) {
    std::optional<std::pair<Job, std::stop_token>> next;
    for (std::uint64_t unsaved = 0;; unsaved = 0) {
        state_of(library).jobs.with([&](JobQueue& q) {
            auto found = std::find_if(q.queue.begin(), q.queue.end(), [&](const Job& job) {
                return !q.uninstalling.count(job.slug);
            });
            if (found == q.queue.end())
                return;
            if (found->change > q.changes_saved) {
                unsaved = found->change;
                return;
            }
            engine::StopFlag flag;
            next.emplace(std::move(*found), flag.get_token());
            q.queue.erase(found);
            const Job& job = next->first;
            q.running = RunningJob{job.slug, std::move(flag), job.kind};
        });
        if (unsaved == 0)
            return next;
        save_job_records_through(state_of(library), unsaved);
    }
}

// How a job ended.
struct JobEnd {
    Result<void> outcome;
    bool paused = false;
    bool unauthorized = false;
    // Without a session because the user signed out meanwhile: nobody rejected anything.
    bool signed_out = false;
    // The server rejected the session: the jobs behind this one would each find it gone. (A
    // job that started without one was refused before any request.)
    bool rejected = false;
    std::optional<std::string> error;  // the row's, for a failure
};

JobEnd job_end(Result<void> outcome, bool signed_out_since, bool had_session) {
    JobEnd end;
    end.outcome = std::move(outcome);
    end.paused = !end.outcome && end.outcome.error().code == "cancelled";
    end.unauthorized = !end.outcome && end.outcome.error().code == "unauthorized";
    end.signed_out = end.unauthorized && signed_out_since;
    end.rejected = end.unauthorized && !end.signed_out && had_session;
    if (!end.outcome && !end.paused)
        end.error = end.signed_out ? std::string(stopped_by_sign_out) : end.outcome.error().message;
    return end;
}

void log_job_end(const Job& job, std::string_view reason, const JobEnd& end, double seconds) {
    if (end.outcome)
        LT_LOG_INFO(log_target, "{}: {} finished in {:.1f} s", job.slug, reason, seconds);
    else if (end.paused)
        LT_LOG_INFO(log_target, "{}: {} paused after {:.1f} s", job.slug, reason, seconds);
    else if (end.signed_out)
        LT_LOG_INFO(log_target, "{}: {} stopped after {:.1f} s: you signed out", job.slug, reason,
                    seconds);
    else
        LT_LOG_WARN(ui_target, "{}: {} failed after {:.1f} s: {}: {}", job.slug, reason, seconds,
                    end.outcome.error().code, end.outcome.error().message);
}

// The job's row goes (success) or keeps how it stopped, on disk before it shows: a launcher that
// ends right after the row changed finds it so at its next start. Whether the product's
// application was to start after the job.
bool record_job_end(Library& library, const Job& job, const JobEnd& end) {
    auto stop_row = [&](model::DownloadEntry& row) {
        row.paused = end.paused;
        row.error = end.error;
        row.bytes_per_sec = 0;
    };
    LibraryState& state = state_of(library);
    bool launch = false;
    std::uint64_t covered = 0;
    state.jobs_file_write.with([&](Stretch&) {
        std::vector<JobRecord> records = state.jobs.with([&](const JobQueue& q) {
            covered = q.changes;
            return job_records(q);
        });
        auto mine = std::find_if(records.begin(), records.end(),
                                 [&](const JobRecord& r) { return r.row.slug == job.slug; });
        if (mine != records.end() && end.outcome) {
            records.erase(mine);
        } else if (mine != records.end()) {
            stop_row(mine->row);
            mine->kind = job.kind;
        }
        write_job_records(state, records);
        launch = state.jobs.with([&](JobQueue& q) {
            q.running.reset();
            if (end.outcome) {
                q.downloads.erase(job.slug);
                q.damage_unrecorded.erase(job.slug);
            } else if (auto row = q.downloads.find(job.slug); row != q.downloads.end()) {
                q.stopped.insert_or_assign(job.slug, job.kind);
                stop_row(row->second);
            }
            return q.launch_after_job.erase(job.slug) > 0;
        });
    });
    mark_saved(state, covered);
    return launch;
}

// The page is told how the job ended. A sign-out or an ended session takes it back to sign-in,
// which tells what became of the jobs once the user is back.
void announce_job_end(Library& library, QueueServices& services, const Job& job,
                      const JobEnd& end) {
    if (end.rejected) {
        std::vector<std::string> stopped = stop_queued_jobs(library, stopped_by_session_end);
        if (!stopped.empty())
            LT_LOG_INFO(log_target, "stopped the queued jobs of {}: the session ended",
                        fmt::join(stopped, ", "));
    }
    emit_library(services.app, library);
    if (end.outcome)
        emit_job(services.app, library, job.slug, JobOutcome::finished, {}, job.found);
    else if (end.paused)
        emit_job(services.app, library, job.slug, JobOutcome::paused);
    else if (!end.signed_out && !end.rejected)
        emit_job(services.app, library, job.slug, JobOutcome::failed, *end.error);
    if (end.rejected)
        session_ended(services.app);
}

// The application that was to start after an update: started once it is done, and also when
// the update failed having changed nothing; one whose change stopped part-way or went
// unrecorded (its intent stands) is not started.
void start_after_job(Library& library, QueueServices& services, const Job& job, const JobEnd& end) {
    if (end.outcome) {
        launch_after(services, job.slug);
        return;
    }
    if (end.paused)
        return;
    const Error& error = end.outcome.error();
    std::string name = product_name(library, job.slug);
    if (engine::intent_stands(library.products_dir / job.slug)) {
        // An unrecorded change's message says what to do already.
        const bool said = error.code == engine::not_recorded_code;
        emit_notice(services.app,
                    fmt::format("Couldn't update {}: {}. It wasn't started{}", name, error.message,
                                said ? "." : " because the update stopped part-way; try Verify."));
    } else {
        emit_notice(services.app, "Couldn't update " + name + ": " + error.message);
        launch_after(services, job.slug);
    }
}

}  // namespace

bool run_next_job(Library& library, QueueServices& services) {
    auto next = take_next_job(library);
    if (!next)
        return false;
    Job& job = next->first;
    const std::string_view reason = reason_text(job.kind.reason);
    const std::uint64_t account = library.account_generation();
    const bool had_session = !services.signed_in || services.signed_in();

    LT_LOG_INFO(log_target, "{}: {} started", job.slug, reason);
    emit_job(services.app, library, job.slug, JobOutcome::started);
    Clock::Instant started = services.clock.now();
    Result<void> outcome = run_guarded(services, job, std::move(next->second));
    double seconds = std::chrono::duration<double>(services.clock.now() - started).count();

    const JobEnd end =
        job_end(std::move(outcome), library.account_generation() != account, had_session);
    log_job_end(job, reason, end, seconds);
    const bool launch = record_job_end(library, job, end);
    announce_job_end(library, services, job, end);
    if (launch)
        start_after_job(library, services, job, end);
    return true;
}

void run_job_queue(Library& library, QueueServices& services, std::stop_token stop) {
    bool worked = false;
    while (!stop.stop_requested()) {
        if (run_next_job(library, services)) {
            worked = true;
            continue;
        }
        // At rest after a run of jobs: what they freed (their threads each had a heap to free
        // into) goes back to the system rather than staying with the allocator.
        if (std::exchange(worked, false))
            release_free_memory();
        state_of(library).wake.wait(stop);
    }
}

namespace {

namespace fs = std::filesystem;

// What a cancelled job left of its product goes with it: the chunks it downloaded and the files
// it staged, and of a product that isn't installed, whatever its stopped plan may have placed
// (through the helper, which gives up this account's claims on those files with them) and the
// product's folder. An installed product's change that stopped part-way stays for the
// product's next job to finish; the page shows that the product needs a repair meanwhile.
Result<void> release_what_was_left(Library& library, std::string_view slug) {
    const fs::path product_dir = library.products_dir / slug;
    const engine::ProductRecord record = product_record(library, slug);
    if (library.installed().get(slug)) {
        LT_TRY(engine::discard_folder(record, product_dir / "cache"));
        return engine::discard_folder(record, product_dir / "staging");
    }
    const std::optional<model::PendingChange> pending = engine::read_pending(product_dir);
    if (!pending)
        return engine::discard_folder(record, product_dir);
    if (pending->action != model::PendingAction::install)
        return {};
    // An application's folder is where its layout puts it: a first install has no windows.json
    // yet, and only its intent says which layout its plan placed files by.
    const engine::InstallLocations locations =
        pending->applied
            ? engine::install_locations_for(library.locations, pending->applied->layout,
                                            pending->applied->desktop)
            : product_context(library, slug);
    const std::shared_ptr<const engine::Applier> applier =
        engine::make_applier(locations, library.helper_dir);
    const std::string name = pending->record ? pending->record->name : product_name(library, slug);
    auto removed = engine::uninstall_product_files(locations, *applier, product_dir, name, record,
                                                   claimed_by_others(library, slug));
    if (!removed)
        return fail(std::move(removed).error());
    LT_LOG_INFO(log_target, "{}: took back what the stopped install had placed", slug);
    return {};
}

}  // namespace

Cancelled cancel_job(Library& library, std::string_view slug) {
    enum class Cancel { pause, withdraw, release, uninstall };
    Cancel cancel = state_of(library).jobs.with([&](JobQueue& q) {
        if (q.running && q.running->slug == slug) {
            q.running->stop.request_stop();
            return Cancel::pause;
        }
        const std::string key(slug);
        const bool held = job_pending_for(q, slug) || q.downloads.count(key) > 0 ||
                          q.launch_after_job.count(key) > 0;
        // An uninstall is not a job and runs to its end: a cancel that finds nothing else of
        // the product must not answer as if it had stopped it.
        if (!held && q.uninstalling.count(key) > 0)
            return Cancel::uninstall;
        const bool had_row = q.downloads.count(key) > 0;
        withdraw(q, slug);
        // Marked until what the job left is gone: no job of the product starts on it meanwhile.
        if (had_row && q.uninstalling.insert(key).second)
            return Cancel::release;
        return Cancel::withdraw;
    });
    if (cancel == Cancel::uninstall)
        return {false, errors::uninstall_cannot_stop(product_name(library, slug))};
    if (cancel == Cancel::pause) {
        LT_LOG_INFO(log_target, "{}: pause requested", slug);
        return {};
    }
    LT_LOG_INFO(log_target, "{}: removed from the queue", slug);
    save_job_records(library);
    if (cancel == Cancel::withdraw)
        return {};
    Result<void> released = [&]() -> Result<void> {
        try {
            return release_what_was_left(library, slug);
        } catch (const std::exception& e) {
            return fail("io", e.what());
        }
    }();
    std::optional<Error> refused;
    if (!released)
        refused = Error{released.error().code,
                        fmt::format("couldn't remove what the stopped install left: {}",
                                    released.error().message)};
    state_of(library).jobs.with([&](JobQueue& q) {
        const std::string key(slug);
        q.uninstalling.erase(key);
        // Still there: the row comes back, and Cancel (or Retry) may be tried again.
        if (refused && !job_pending_for(q, slug) && !q.downloads.contains(key)) {
            model::DownloadEntry row;
            row.slug = key;
            row.name = product_name(library, slug);
            row.error = refused->message;
            q.downloads.insert_or_assign(key, std::move(row));
            q.stopped.insert_or_assign(key, JobKind{});
        }
    });
    state_of(library).wake.notify();
    if (refused)
        save_job_records(library);
    return {true, std::move(refused)};
}

std::vector<std::string> stop_queued_jobs(Library& library, std::string_view why) {
    std::vector<std::string> stopped = state_of(library).jobs.with([&](JobQueue& q) {
        std::vector<std::string> slugs;
        for (Job& job : q.queue) {
            if (auto row = q.downloads.find(job.slug); row != q.downloads.end()) {
                row->second.error = std::string(why);
                row->second.paused = false;
                row->second.bytes_per_sec = 0;
                q.stopped.insert_or_assign(job.slug, job.kind);
            }
            q.launch_after_job.erase(job.slug);
            slugs.push_back(std::move(job.slug));
        }
        q.queue.clear();
        return slugs;
    });
    if (!stopped.empty())
        save_job_records(library);
    return stopped;
}

std::unordered_map<std::string, model::DownloadEntry> download_rows(const Library& library) {
    return state_of(library).jobs.with([](const JobQueue& q) { return q.downloads; });
}

std::vector<std::string> active_job_names(const Library& library) {
    std::vector<std::string> uninstalling;
    std::vector<std::string> names = state_of(library).jobs.with([&](const JobQueue& q) {
        std::vector<std::string> active;
        auto busy_row = [&](const std::string& slug) {
            auto row = q.downloads.find(slug);
            return row != q.downloads.end() && !row->second.paused && !row->second.error;
        };
        for (const auto& [slug, row] : q.downloads)
            if (busy_row(slug))
                active.push_back(row.name);
        for (const std::string& slug : q.uninstalling)
            if (!busy_row(slug))
                uninstalling.push_back(slug);
        return active;
    });
    // An uninstall has no row, but quitting in its middle would leave the product half gone.
    for (const std::string& slug : uninstalling) names.push_back(product_name(library, slug));
    return names;
}

void session_ended(AppHost& app) {
    LT_LOG_WARN(ui_target, "session ended (the server rejected it); back to sign-in");
    app.emit("signed-out", "\"Your session ended. Sign in again.\"");
}

std::shared_ptr<engine::ProgressReporter> make_job_progress(Library& library, AppHost& app,
                                                            std::string slug, const Clock& clock) {
    return std::make_shared<JobProgress>(
        state_of(library).jobs, [&library, &app] { emit_library(app, library); }, clock,
        std::move(slug));
}

UninstallMark begin_uninstall(Library& library, std::string_view slug) {
    return state_of(library).jobs.with([&](JobQueue& q) {
        if (q.running && q.running->slug == slug)
            return UninstallMark::job_running;
        if (!q.uninstalling.insert(std::string(slug)).second)
            return UninstallMark::already_marked;
        return UninstallMark::marked;
    });
}

bool end_uninstall(Library& library, std::string_view slug, UninstallEnd end) {
    bool withdrew = state_of(library).jobs.with([&](JobQueue& q) {
        q.uninstalling.erase(std::string(slug));
        if (end == UninstallEnd::kept)
            return false;
        bool had = job_pending_for(q, slug) || q.downloads.count(std::string(slug)) > 0 ||
                   q.launch_after_job.count(std::string(slug)) > 0;
        withdraw(q, slug);
        return had;
    });
    // Jobs the uninstall held back may run now.
    if (end == UninstallEnd::kept)
        state_of(library).wake.notify();
    if (withdrew)
        save_job_records(library);
    return withdrew;
}

Result<void> change_prefs_unless_busy(Library& library, std::string_view slug,
                                      const std::function<void(model::Prefs&)>& change,
                                      const std::optional<Error>& refusal,
                                      const std::function<void()>& changed) {
    LT_ASSIGN_OR_RETURN(
        PrefsStore::Replaced replaced,
        state_of(library).jobs.with([&](const JobQueue& q) -> Result<PrefsStore::Replaced> {
            if (q.uninstalling.count(std::string(slug)))
                return fail(errors::busy_uninstalling());
            if (job_pending_for(q, slug))
                return fail(errors::busy_downloading());
            if (refusal)
                return fail(*refusal);
            model::Prefs prefs = prefs_for(library, slug);
            change(prefs);
            return library.prefs().assign(std::string(slug), std::move(prefs));
        }));
    if (changed)
        changed();
    // Saved once the queue lock is free: a job that starts meanwhile reads the new choice, and a
    // choice that can't be saved is taken back.
    Result<void> saved = library.prefs().save();
    if (!saved)
        library.prefs().take_back(std::move(replaced));
    return saved;
}

bool launch_after_pending_job(Library& library, std::string_view slug) {
    return state_of(library).jobs.with([&](JobQueue& q) {
        if (!job_pending_for(q, slug))
            return false;
        q.launch_after_job.insert(std::string(slug));
        return true;
    });
}

void launch_after_next_job(Library& library, std::string_view slug) {
    state_of(library).jobs.with([&](JobQueue& q) { q.launch_after_job.insert(std::string(slug)); });
}

bool nothing_pending(const JobQueue& jobs) {
    return jobs.downloads.empty() && jobs.queue.empty() && !jobs.running &&
           jobs.uninstalling.empty();
}

bool nothing_pending_now(const Library& library) {
    return state_of(library).jobs.with(nothing_pending);
}

}  // namespace lt::library
