#pragma once

// Real processes for tests of the process list: a copy of a small system program, started
// under a chosen path and argv[0], killed when the test ends.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace lt::platform::testing {

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "lt-proc-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

/// Copies a program that waits quietly to `path` (executable), so a test has a binary of its
/// own under the name it needs.
inline void copy_sleeper(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
}

/// A child running `program` with `argv0`, waiting for a minute; killed and reaped when dropped.
class RunningProcess {
public:
    RunningProcess(const fs::path& program, const std::string& argv0) {
        std::string arg0 = argv0, arg1 = "60";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        // glibc's posix_spawn returns once the exec is done, so the child's /proc entry
        // already names the new program.
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~RunningProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace lt::platform::testing
