/*
 * Starts programs with posix_spawn and waits for or reaps them. spawn_program resets the child's
 * signal mask and dispositions, gives it a new session and working folder, closes every descriptor
 * above standard error and passes argv with the program's path first. The bounded wait sleeps in
 * poll on a process descriptor and an eventfd that the stop callback writes.
 */
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <system_error>
#include <thread>

#include "core/unique_fd.h"
#include "platform/spawn.h"

extern char** environ;

namespace lt::platform {
namespace {

Error spawn_error(int err) {
    return Error{"spawn", std::system_category().message(err)};
}

// The destructor destroys the object only when init returned zero, so a failed init is never
// destroyed; FileActions follows the same rule.
struct Attributes {
    posix_spawnattr_t value;
    int init = posix_spawnattr_init(&value);
    ~Attributes() {
        if (init == 0)
            posix_spawnattr_destroy(&value);
    }
};

struct FileActions {
    posix_spawn_file_actions_t value;
    int init = posix_spawn_file_actions_init(&value);
    ~FileActions() {
        if (init == 0)
            posix_spawn_file_actions_destroy(&value);
    }
};

// The first non-zero error number of a list of calls, or zero.
int first_error(std::initializer_list<int> results) {
    for (int rc : results)
        if (rc != 0)
            return rc;
    return 0;
}

}  // namespace

Result<pid_t> spawn_program(const SpawnRequest& request) {
    Attributes attr;
    FileActions actions;
    if (int rc = first_error({attr.init, actions.init}); rc != 0)
        return fail(spawn_error(rc));

    // Worker threads may block signals and the launcher ignores some; the program starts clean.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
    // All calls in the list run before the first nonzero result is picked.
    int rc = first_error({
        posix_spawnattr_setsigmask(&attr.value, &none),
        posix_spawnattr_setsigdefault(&attr.value, &all),
        posix_spawnattr_setflags(&attr.value, flags),
        posix_spawn_file_actions_addchdir_np(&actions.value, request.working_dir.c_str()),
        // Our sockets, log file and pipes are none of the program's business.
        posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1),
    });
    if (rc != 0)
        return fail(spawn_error(rc));

    std::vector<std::string> storage;
    storage.reserve(request.args.size() + 1);
    storage.push_back(request.program.string());
    storage.insert(storage.end(), request.args.begin(), request.args.end());
    // argv is built only after storage is complete, since growing storage would move the strings
    // and so invalidate pointers to their characters.
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    rc = posix_spawn(&pid, request.program.c_str(), &actions.value, &attr.value, argv.data(),
                     environ);
    if (rc != 0)
        return fail(spawn_error(rc));
    return pid;
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid)
            return status;
        // Other errors, such as a pid that is not our child or was already reaped, give -1.
        if (errno != EINTR)
            return -1;
    }
}

WaitEnd wait_for_exit_until(pid_t pid, int& status, const std::stop_token& stop,
                            std::chrono::steady_clock::time_point deadline) {
    // Reaps the process if it has ended, without waiting.
    auto reaped = [&] {
        for (;;) {
            pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid)
                return true;
            if (got < 0 && errno == EINTR)
                continue;
            // On a waitpid error the status becomes -1 and the process counts as ended, so a pid
            // that is not our child ends the wait at once as exited.
            if (got < 0)
                status = -1;
            return got < 0;
        }
    };
    // The process's descriptor turns readable when it ends; the event when the stop comes. A
    // kernel without process descriptors gets a look every 50 ms instead.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The callback runs at once when stop was already requested, otherwise in the requesting
    // thread; its write wakes poll, and a failed write is covered by the stop_requested check on
    // each loop.
    std::stop_callback on_stop(stop, [&] {
        std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    });
    for (;;) {
        if (reaped())
            return WaitEnd::exited;
        if (stop.stop_requested())
            return WaitEnd::stopped;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return WaitEnd::timed_out;
        // Without either descriptor, poll could miss the end or the stop, so the wait is cut into
        // 50 ms slices.
        if (!process || !wake)
            left = std::min(left, std::chrono::milliseconds(50));
        pollfd fds[2] = {{wake.get(), POLLIN, 0}, {process.get(), POLLIN, 0}};
        ::poll(fds, process ? 2 : 1,
               static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    }
}

bool reap_in_background(pid_t pid) {
    try {
        std::thread([pid] { wait_for_exit(pid); }).detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> programs_refused_in(const std::filesystem::path& folder) {
    // Example: for /mnt/usb/new/sub where only /mnt/usb exists, statvfs fails with ENOENT twice
    // and then the flags of /mnt/usb decide, while the message names the folder asked about.
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        struct statvfs fs {};
        if (::statvfs(at.c_str(), &fs) == 0) {
            if ((fs.f_flag & ST_NOEXEC) == 0)
                return std::nullopt;
            return folder.native() + " doesn't let programs run (it is mounted noexec)";
        }
        if (errno != ENOENT || at == at.parent_path())
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace lt::platform
