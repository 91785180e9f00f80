#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <initializer_list>
#include <system_error>
#include <thread>

#include "platform/spawn.h"

extern char** environ;

namespace lt::platform {
namespace {

Error spawn_error(int err) {
    return Error{"spawn", std::system_category().message(err)};
}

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
        if (errno != EINTR)
            return -1;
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

}  // namespace lt::platform
