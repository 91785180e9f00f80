#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/unique_fd.h"
#include "platform/processes.h"

namespace lt::platform {

namespace {

// The kernel marks the exe link of a process whose file was unlinked or renamed over.
constexpr std::string_view deleted_suffix = " (deleted)";

/// Up to `limit` bytes of a /proc file; empty when it can't be read (the process may be gone).
std::string read_proc_file(int dir_fd, const char* name, std::size_t limit) {
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return {};
    std::string out(limit, '\0');
    std::size_t used = 0;
    while (used < limit) {
        ssize_t n = ::read(fd.get(), out.data() + used, limit - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
}

std::optional<std::string> read_link(int dir_fd, const char* name) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
        return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    if (target.ends_with(deleted_suffix))
        target.resize(target.size() - deleted_suffix.size());
    return target;
}

// The first argument after argv[0] that is not an option ("--" ends the options). When the
// kernel runs a script through its "#!" line, argv is the interpreter, at most one option from
// that line, then the script's path as it was started. An argument cut off by the read limit
// is no use and gives none.
std::optional<std::string_view> first_operand(std::string_view cmdline) {
    std::size_t at = cmdline.find('\0');
    bool options_done = false;
    while (at != std::string_view::npos && at + 1 < cmdline.size()) {
        std::size_t start = at + 1;
        at = cmdline.find('\0', start);
        if (at == std::string_view::npos)
            return std::nullopt;
        std::string_view arg = cmdline.substr(start, at - start);
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && arg.size() > 1 && arg.front() == '-')
            continue;
        if (arg.empty())
            return std::nullopt;
        return arg;
    }
    return std::nullopt;
}

// The operand as a path we can compare: relative ones are taken from the process's working
// folder (which a script may have changed since; then it won't match), links are resolved as
// far as the path exists.
std::optional<std::filesystem::path> operand_path(int dir_fd, std::string_view operand) {
    std::filesystem::path path(operand);
    if (path.is_relative()) {
        std::optional<std::string> cwd = read_link(dir_fd, "cwd");
        if (!cwd)
            return std::nullopt;
        path = std::filesystem::path(*cwd) / path;
    }
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : resolved;
}

std::string_view basename_of(std::string_view path) {
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

void add_name(std::vector<std::string>& names, std::string_view name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
        names.emplace_back(name);
}

bool is_pid(const char* name) {
    if (*name == '\0')
        return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

}  // namespace

Result<ProcessList> process_list(ProcessDetail detail) {
    const bool with_paths = detail == ProcessDetail::paths;
    ProcessList list;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc)
        return fail("io", std::generic_category().message(errno));
    const int proc_fd = ::dirfd(proc.get());
    while (const dirent* entry = ::readdir(proc.get())) {
        if (!is_pid(entry->d_name))
            continue;
        UniqueFd dir(::openat(proc_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir)
            continue;
        ProcessEntry process;
        // argv[0] is the first NUL-terminated piece of cmdline; kernel threads have none.
        std::string cmdline = read_proc_file(dir.get(), "cmdline", PATH_MAX + 1);
        add_name(process.names, basename_of(std::string_view(cmdline.c_str())));
        std::optional<std::string> exe = read_link(dir.get(), "exe");
        if (exe)
            add_name(process.names, basename_of(*exe));
        std::string comm = read_proc_file(dir.get(), "comm", 64);
        if (comm.ends_with('\n'))
            comm.pop_back();
        add_name(process.names, comm);
        if (process.names.empty())
            continue;  // ended while we looked
        if (with_paths && exe)
            process.exe = std::filesystem::path(std::move(*exe));
        if (with_paths)
            if (std::optional<std::string_view> operand = first_operand(cmdline))
                process.operand = operand_path(dir.get(), *operand);
        list.push_back(std::move(process));
    }
    return list;
}

}  // namespace lt::platform
