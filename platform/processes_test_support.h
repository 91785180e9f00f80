#pragma once

// Real processes for tests of the process list: a copy of a small system program, started
// under a chosen path and argv[0], killed when the test ends.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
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
/// Started once its /proc entry shows the new program whole.
class RunningProcess {
public:
    RunningProcess(const fs::path& program, const std::string& argv0) {
        std::string arg0 = argv0, arg1 = "60";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return;
        }
        // posix_spawn returns as soon as the exec has switched the child's memory, which can
        // be before the kernel has set the new name and argument area: until then the entry
        // may show an empty command line and the old name. The arguments are set last.
        const std::string whole = arg0 + '\0' + arg1 + '\0';
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (command_line() != whole) {
            if (std::chrono::steady_clock::now() > until) {
                complete_ = false;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~RunningProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;
    bool started() const { return pid_ > 0 && complete_; }
    pid_t pid() const { return pid_; }

private:
    std::string command_line() const {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    pid_t pid_ = -1;
    bool complete_ = true;
};

}  // namespace lt::platform::testing
