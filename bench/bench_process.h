// What the whole-process benchmarks share: clocks, CPU and memory figures of a process, the
// load they ran under, and running this program again for a job measured on its own.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace lt::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User and system seconds, of every thread and waited-for child the figure counts.
inline double cpu_seconds(const rusage& u) {
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// A figure of /proc/self/status in KiB: "VmHWM:" (the peak since this process was executed;
// a child's rusage figure also counts the forked copy of its parent) or "VmRSS:" (now).
inline long status_kb(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == field && status >> value)
            return value;
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// The load averages over 1, 5 and 15 minutes, printed beside figures a busy machine skews.
inline std::string load_text() {
    double load[3] = {};
    if (::getloadavg(load, 3) != 3)
        return "unknown";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return buf;
}

// The folder of this run below `base`: `prefix` and this process's id, emptied. What runs killed
// part-way left there (named so, their process gone) goes first: on tmpfs it holds memory.
inline std::filesystem::path run_folder(const std::filesystem::path& base,
                                        const std::string& prefix) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || name.size() == prefix.size())
            continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (*end != '\0' || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        std::filesystem::remove_all(entry.path(), ec);
    }
    const std::filesystem::path root = base / (prefix + std::to_string(::getpid()));
    std::filesystem::remove_all(root, ec);
    return root;
}

// What a run of this program printed, whether it exited with 0, and what it used.
struct ChildRun {
    std::string out;
    bool ok = false;
    rusage usage{};
};

// Runs this program again with `args`: a fresh process that holds nothing but the job.
inline ChildRun run_self(const std::vector<std::string>& args) {
    ChildRun run;
    int fds[2];
    if (::pipe(fds) != 0)
        return run;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> all{self};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        ::execv(self.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0 && ::wait4(pid, &status, 0, &run.usage) == pid)
        run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace lt::bench
