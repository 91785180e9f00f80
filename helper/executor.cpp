#include "helper/executor.h"

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "core/stop_point.h"
#include "helper/loomtide_folders.h"
#include "helper/os_error.h"
#include "helper/safe_fs.h"
#include "helper/shell.h"
#include "helper/shell_internal.h"
#include "helper/validate.h"

namespace lt::helper {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view shell_unavailable =
    "shortcuts and Apps & features entries can't be written from here";

bool is_shell_op(const Op& op) {
    return std::holds_alternative<op::Shortcut>(op) ||
           std::holds_alternative<op::RemoveShortcut>(op) ||
           std::holds_alternative<op::UninstallEntry>(op) ||
           std::holds_alternative<op::RemoveUninstallEntry>(op);
}

// How many placements go to the disk together: up to 256, fewer where the process may open
// too few files for two batches' temporary files and folders besides its own walks.
std::size_t placement_batch() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 256;
    const auto spare = limit.rlim_cur > 256 ? limit.rlim_cur - 256 : 0;
    return std::clamp<std::size_t>(static_cast<std::size_t>(spare / 4), 1, 256);
}

// The copies of a run of placements, made on several threads ahead of the names, which are
// given in plan order: each slot is filled once, under the lock, by the thread that copied it.
struct Copies {
    Copies(const ApplyContext& in, bool owners, std::span<const Op> run, std::size_t most_ahead)
        : context(in),
          check_owners(owners),
          places(run),
          ahead(most_ahead),
          copied(run.size()),
          made(run.size()) {}

    // One copier: takes the next placement while it may run that far ahead of the names.
    void copy() {
        PlacementWalks walks;  // this copier's, held from one of its placements to the next
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || next >= count() || next < published + ahead; });
            if (stop || next >= count())
                return;
            const std::size_t i = next++;
            lock.unlock();
            auto prepared = prepare_placement(context, check_owners, std::get<op::Place>(places[i]),
                                              &made[i], Flush::with_batch, &walks);
            lock.lock();
            copied[i].emplace(std::move(prepared));
            changed.notify_all();
        }
    }

    // Waits until the copies of [start, end) are made, up to the first failure.
    void await(std::size_t start, std::size_t end) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
            for (std::size_t i = start; i < end; ++i)
                if (!copied[i] || !*copied[i])
                    return copied[i].has_value();  // up to the first failure
            return true;
        });
    }

    // The names are given up to `through`; `stopped`: none after it will be.
    void published_through(std::size_t through, bool stopped) {
        std::scoped_lock lock(mutex);
        published = through;
        if (stopped)
            stop = true;
        changed.notify_all();
    }

    std::size_t count() const { return places.size(); }

    const ApplyContext& context;
    const bool check_owners;
    const std::span<const Op> places;
    const std::size_t ahead;
    std::vector<std::optional<Result<PreparedPlacement>>> copied;
    std::vector<std::vector<MadeFolder>> made;  // each copier fills its own
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;       // the next placement to copy
    std::size_t published = 0;  // the placements given their names so far
    bool stop = false;
};

// The removals of a run, made on several threads ahead of their outcomes, which are taken in
// plan order: removal i has the slot i % the window, which a remover fills once the outcome
// `window` places before it was taken.
struct Removals {
    Removals(const ApplyContext& in, bool owners, std::span<const Op> run, std::size_t most_ahead,
             FolderFlushes& flushed)
        : context(in),
          check_owners(owners),
          removes(run),
          window(most_ahead),
          outcomes(most_ahead),
          flushes(flushed) {}

    // One remover: holds the folder of its last removal for its next ones, and takes the next
    // removal while it may run that far ahead of the outcomes taken.
    void remove() {
        std::optional<RemovalFolder> folder;
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock,
                         [&] { return stop || next >= removes.size() || next < taken + window; });
            if (stop || next >= removes.size())
                return;
            const std::size_t i = next++;
            lock.unlock();
            const auto& op = std::get<op::Remove>(removes[i]);
            auto removal = remove_file(context, check_owners, op.root, op.path, flushes, &folder);
            lock.lock();
            outcomes[i % window].emplace(std::move(removal));
            changed.notify_all();
        }
    }

    // The outcome of removal i, once it is made; the slot is free again after `taken_through`.
    Result<Removal> take(std::size_t i) {
        std::unique_lock lock(mutex);
        auto& slot = outcomes[i % window];
        changed.wait(lock, [&] { return slot.has_value(); });
        Result<Removal> outcome = std::move(*slot);
        slot.reset();
        return outcome;
    }

    // The outcomes up to `through` are taken; `stopped`: no more are wanted.
    void taken_through(std::size_t through, bool stopped) {
        std::scoped_lock lock(mutex);
        taken = through;
        if (stopped)
            stop = true;
        changed.notify_all();
    }

    const ApplyContext& context;
    const bool check_owners;
    const std::span<const Op> removes;
    const std::size_t window;
    std::vector<std::optional<Result<Removal>>> outcomes;
    FolderFlushes& flushes;  // shared by the removers: it locks its own state
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;   // the next removal to make
    std::size_t taken = 0;  // the outcomes taken so far
    bool stop = false;
};

// How many removals run at once: up to 16, fewer where the process may open too few files for
// each remover's walk and held folder beside the folders waiting for their flush.
std::size_t removal_threads() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 16;
    const auto spare = limit.rlim_cur > 128 ? limit.rlim_cur - 128 : 0;
    return std::clamp<std::size_t>(static_cast<std::size_t>(spare / 16), 1, 16);
}

// Runs one operation, updating the report's counts and notes.
struct Executor {
    const ApplyContext& context;
    bool check_owners;
    Report& report;
    FolderFlushes flushes{};
    std::optional<RemovalFolder> removal_folder{};

    Result<void> run(const op::Place& op) {
        LT_ASSIGN_OR_RETURN(Placement placement, place_file(context, check_owners, op));
        if (placement == Placement::placed)
            ++report.placed;
        return {};
    }

    static constexpr std::size_t copy_threads = 4;
    // The copies of a run of placements reach the disk a batch at a time: one flush of each
    // disk for the batch's content before any of them gets its name, where a flush of each file
    // and of its folder would wait for the disk twice a file. The names given reach the disk
    // with the next batch's flush, or the run's last. A copy waiting for its name holds its
    // temporary file and its folder open.
    std::size_t batch_files = 256;
    // How far the copies may run ahead of the names: the next batch is copied while one is
    // published.
    std::size_t copies_ahead = 2 * batch_files;

    // Places the files of a run of placements: their copies (reading, hashing and writing each
    // file) go on several threads at once, so that one file's wait for the disk overlaps the
    // others' work, while their names are given here in plan order, each once its content is on
    // disk. The first failure in plan order ends the run as it would end one file after
    // another: no later file gets its name, those already copied are deleted, and the folders
    // made for them are taken back.
    // The operations of the plan that ran to their end so far.
    std::size_t completed = 0;

    Result<void> run_placements(std::span<const Op> places) {
        if (places.size() == 1) {
            LT_TRY(run(std::get<op::Place>(places.front())));
            ++completed;
            return {};
        }
        const std::size_t count = places.size();
        batch_files = placement_batch();
        copies_ahead = 2 * batch_files;
        Copies copies(context, check_owners, places, copies_ahead);
        Result<void> outcome;
        std::size_t failed = count;
        DiskFlushes names;  // the disks that got names since their last flush
        {
            std::vector<std::jthread> copiers;
            for (std::size_t t = 0; t < std::min(copy_threads, count); ++t)
                copiers.emplace_back([&] { copies.copy(); });
            for (std::size_t start = 0; start < count && failed == count;) {
                const std::size_t end = std::min(count, start + batch_files);
                copies.await(start, end);
                failed = publish_batch(copies, start, end, names, outcome);
                copies.published_through(failed == count ? end : failed, failed != count);
                start = end;
            }
        }
        // The names given reach the disk before the run reports, also when it failed.
        if (int error = names.flush(); error && outcome)
            outcome = failure(with_system("can't save the installed files", error));
        // The copiers have ended: the copies that never got their names are deleted here, and
        // then the folders that only later placements needed.
        copies.copied.clear();
        std::vector<MadeFolder> ahead;
        for (std::size_t i = failed + 1; i < count; ++i)
            std::move(copies.made[i].begin(), copies.made[i].end(), std::back_inserter(ahead));
        take_back(std::move(ahead), flushes);
        return outcome;
    }

    // Gives the copies of [start, end) their names in plan order, the batch's content, up to
    // its first failure, on the disk first. The first that fails, with `outcome` its failure;
    // the run's count when none did.
    std::size_t publish_batch(Copies& copies, std::size_t start, std::size_t end,
                              DiskFlushes& names, Result<void>& outcome) {
        const std::size_t none = copies.copied.size();
        auto& copied = copies.copied;
        std::size_t good = start;
        DiskFlushes content;
        while (good < end && copied[good] && *copied[good]) {
            if (!(*copied[good])->skipped())
                content.add((*copied[good])->content_fd(), (*copied[good])->disk());
            ++good;
        }
        if (int error = content.flush()) {
            outcome = failure(with_system("can't save the installed files", error));
            return start;
        }
        for (std::size_t i = start; i < good; ++i) {
            if (!(**copied[i]).skipped())
                names.add((**copied[i]).folder_fd(), (**copied[i]).disk());
            Result<Placement> placed = publish_placement(**copied[i], Flush::with_batch);
            copied[i].reset();
            if (!placed) {
                outcome = tl::make_unexpected(std::move(placed).error());
                return i;
            }
            if (*placed == Placement::placed)
                ++report.placed;
            ++completed;
            copies.made[i].clear();  // its folders are in use now: nothing to take back
        }
        if (good < end) {
            outcome = tl::make_unexpected(copied[good]->error());
            return good;
        }
        return none;
    }

    Result<void> run(const op::Remove& op) {
        LT_ASSIGN_OR_RETURN(Removal removal, remove_file(context, check_owners, op.root, op.path,
                                                         flushes, &removal_folder));
        count(std::move(removal));
        return {};
    }
    void count(Removal removal) {
        if (removal.kind == Removal::Kind::removed)
            ++report.removed;
        else if (removal.kind == Removal::Kind::left_in_place)
            report.notes.push_back(std::move(removal.note));
    }

    // Removes the files of a run of removals on several threads: where the file system waits
    // for the disk as each file goes (one that discards freed blocks at once), one removal's
    // wait overlaps the others'. Their outcomes are taken in plan order, so the notes come in
    // plan order and the first failure in plan order ends the run; removals already made after
    // it stay made, as those before it do.
    Result<void> run_removals(std::span<const Op> removes) {
        const std::size_t threads = std::min(removal_threads(), removes.size());
        if (threads <= 1) {
            for (const Op& op : removes) {
                LT_TRY(run(std::get<op::Remove>(op)));
                ++completed;
            }
            return {};
        }
        removal_folder.reset();
        Removals removals(context, check_owners, removes, 64 * threads, flushes);
        Result<void> outcome;
        {
            std::vector<std::jthread> removers;
            for (std::size_t t = 0; t < threads; ++t)
                removers.emplace_back([&] { removals.remove(); });
            for (std::size_t i = 0; i < removes.size(); ++i) {
                Result<Removal> removal = removals.take(i);
                if (!removal) {
                    outcome = tl::make_unexpected(std::move(removal).error());
                    removals.taken_through(i + 1, true);
                    break;
                }
                count(std::move(*removal));
                ++completed;
                removals.taken_through(i + 1, false);
            }
        }
        return outcome;
    }
    Result<void> run(const op::RemoveEmptyDirs& op) {
        return remove_empty_dirs(context, check_owners, op.root, op.path, flushes);
    }
    Result<void> run(const op::Migrate&) { return {}; }  // nothing to migrate on this system

    template <class ShellOp>
    Result<void> run(const ShellOp& op) {
        switch (context.shell.kind) {
            case ShellTarget::Kind::native:
                return apply_shell_op(Op(op), context, check_owners, report.notes, flushes);
            case ShellTarget::Kind::file_backed:
                return apply_shell_op_to_root(Op(op), context, context.shell.root, report.notes,
                                              flushes);
            case ShellTarget::Kind::unavailable:
                break;
        }
        return fail("helper", std::string(shell_unavailable));
    }
};

}  // namespace

Result<void> prepare_start_folders(const Plan& plan, const ApplyContext& context,
                                   OwnerCheck owners) {
    const bool check_owners = owners == OwnerCheck::on;
    std::set<fs::path> made;
    auto make = [&](const fs::path& folder) -> Result<void> {
        if (made.insert(folder).second)
            LT_TRY(create_dirs_checked(folder, {}, IfMissing::create, check_owners));
        return {};
    };
    for (const Op& op : plan.ops) {
        if (const auto* place = std::get_if<op::Place>(&op)) {
            auto folder = context.install_folders.find(place->root);
            if (folder == context.install_folders.end())
                return failure(std::string(target_name(place->root)) +
                               " isn't an allowed install folder here");
            LT_TRY(make(folder->second));
        } else if (const auto* link = std::get_if<op::Shortcut>(&op)) {
            auto folder = context.shortcut_folders.find({link->scope, link->location});
            if (folder == context.shortcut_folders.end())
                return shell_internal::no_shortcut_folder(link->scope, link->location);
            LT_TRY(make(folder->second));
        } else if (const auto* entry = std::get_if<op::UninstallEntry>(&op)) {
            if (!context.writable_scopes.contains(entry->scope))
                return shell_internal::scope_not_writable(entry->scope);
            if (context.shell.kind == ShellTarget::Kind::unavailable)
                return failure(std::string(shell_unavailable));
            if (context.shell.kind == ShellTarget::Kind::native)
                LT_TRY(make(entry->scope == InstallScope::machine
                                ? context.shell.machine_registry_base
                                : context.shell.user_registry_base));
        }
    }
    return {};
}

Result<void> check_operations(const Plan& plan, const ApplyContext& context) {
    LT_TRY(validate_operations(plan));
    return refuse_loomtide_folders(plan, context);
}

Result<void> check_plan_file(const Plan& plan, const ApplyContext& context) {
    LT_TRY(validate_plan(plan));
    return refuse_loomtide_folders(plan, context);
}

Report execute_plan(const Plan& plan, const ApplyContext& context, OwnerCheck owners,
                    std::size_t* completed) {
    if (auto checked = check_operations(plan, context); !checked) {
        if (completed)
            *completed = 0;
        Report report;
        report.error = checked.error().message;
        return report;
    }
    return run_checked_plan(plan, context, owners, completed);
}

Report run_checked_plan(const Plan& plan, const ApplyContext& context, OwnerCheck owners,
                        std::size_t* completed) {
    const bool check_owners = owners == OwnerCheck::on;
    Report report;
    if (completed)
        *completed = 0;
    sweep_again();
    Executor executor{context, check_owners, report};
    const std::span<const Op> ops(plan.ops);
    Result<void> done;
    for (std::size_t i = 0; done && i < ops.size();) {
        if (i > 0 && is_shell_op(ops[i]) && !is_shell_op(ops[i - 1]))
            stop_point("shell");
        std::size_t end = i;
        while (end < ops.size() && std::holds_alternative<op::Place>(ops[end])) ++end;
        std::size_t removes_end = i;
        while (removes_end < ops.size() && std::holds_alternative<op::Remove>(ops[removes_end]))
            ++removes_end;
        if (end > i) {
            done = executor.run_placements(ops.subspan(i, end - i));
        } else if (removes_end > i + 1) {
            done = executor.run_removals(ops.subspan(i, removes_end - i));
            end = removes_end;
        } else {
            done = std::visit([&](const auto& kind) { return executor.run(kind); }, ops[i]);
            if (done)
                ++executor.completed;
        }
        i = std::max(end, i + 1);
    }
    if (completed)
        *completed = executor.completed;
    // What was removed stays removed after a power cut once the report says so, also when a
    // later operation failed.
    Result<void> flushed = executor.flushes.flush();
    if (done && !flushed)
        done = flushed;
    if (!done) {
        report.error = done.error().message;
        return report;
    }
    report.ok = true;
    return report;
}

}  // namespace lt::helper
