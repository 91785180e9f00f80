#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "core/fs.h"
#include "core/unique_fd.h"
#include "platform/elevated_start.h"

extern char** environ;

namespace lt::platform {

namespace {

std::string user_name(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "user " + std::to_string(uid);
}

std::string group_name(gid_t gid) {
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(gid);
}

// Who besides root may write to what `st` describes: "every user", "the group <name>", or none.
std::optional<std::string> also_writable_by(const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0)
        return "every user";
    if ((st.st_mode & S_IWGRP) != 0)
        return "the group " + group_name(st.st_gid);
    return std::nullopt;
}

// What keeps `path` (described by `st`) from being root's alone, or none. A folder that others
// may write counts as root's when it is sticky: there only an entry's owner (or the folder's,
// root) may rename or remove it, and every entry on the way must be root's anyway.
std::optional<std::string> not_root_only(const std::filesystem::path& path, const struct stat& st,
                                         bool last) {
    if (S_ISLNK(st.st_mode))
        return path.native() + " is a symbolic link";
    if (st.st_uid != 0)
        return path.native() + " belongs to " + user_name(st.st_uid);
    if (!last && !S_ISDIR(st.st_mode))
        return path.native() + " isn't a folder";
    if (last && !S_ISREG(st.st_mode))
        return path.native() + " isn't a plain file";
    if (auto writers = also_writable_by(st); writers && (last || (st.st_mode & S_ISVTX) == 0))
        return path.native() + " can be changed by " + *writers;
    return std::nullopt;
}

// The environment for a program started directly as root: this one's, without PKEXEC_UID,
// which names the asking user only when pkexec itself set it. A root launcher may have it from
// the shell that started it ("pkexec bash"), and the helper would take the wrong user for the
// one who asked.
std::vector<char*> direct_environment() {
    std::vector<char*> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "PKEXEC_UID=", 11) != 0)
            env.push_back(*entry);
    env.push_back(nullptr);
    return env;
}

class SystemElevator final : public Elevator {
public:
    Result<Started> start(const std::vector<std::string>& argv) const override {
        if (argv.empty())
            return fail("helper", "couldn't start the installer helper: no program");
        LT_ASSIGN_OR_RETURN(std::filesystem::path program, root_only_program(argv[0]));
        bool root = ::geteuid() == 0;
        std::vector<std::string> command;
        if (!root)
            command.emplace_back("pkexec");
        command.push_back(program.native());
        command.insert(command.end(), argv.begin() + 1, argv.end());
        std::vector<char*> args;
        args.reserve(command.size() + 1);
        for (auto& arg : command) args.push_back(arg.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        if (root) {
            int err = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(),
                                    direct_environment().data());
            if (err != 0)
                return fail("helper",
                            "couldn't start the installer helper: " + errno_error(err).message);
            return Started{pid, false, {}};
        }
        // pkexec says only on its standard error why it refused: kept to read once it ends.
        UniqueFd said(::memfd_create("pkexec-stderr", MFD_CLOEXEC));
        if (!said)
            return fail("helper",
                        "couldn't start the installer helper: " + errno_error(errno).message);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, said.get(), STDERR_FILENO);
        int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (err != 0)
            return fail("helper",
                        "couldn't start the installer helper: " + errno_error(err).message);
        return Started{pid, true, std::move(said)};
    }
};

}  // namespace

bool Elevator::withdraw(const Started& started) const {
    // pkexec is set-user-id: until the prompt is answered its real user is ours, and we may
    // signal it. Once approved it becomes root, real user included, before it runs the
    // program, and the signal is refused: so this either ends it before the program ever runs
    // or leaves the program alone. SIGKILL, since nothing may follow the prompt.
    return started.prompts && started.pid > 0 && ::kill(started.pid, SIGKILL) == 0;
}

std::string prompt_said(const Elevator::Started& started, std::size_t most) {
    if (!started.said)
        return {};
    std::string text(most, '\0');
    std::size_t got = 0;
    while (got < most) {
        ssize_t n =
            ::pread(started.said.get(), text.data() + got, most - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
}

bool no_authentication_agent(std::string_view said) {
    auto says = [&](std::string_view words) { return said.find(words) != std::string_view::npos; };
    // Without a desktop's agent pkexec makes its own on the terminal; without a terminal that
    // fails, and pkexec ends there or says it found none. A prompt that was shown and answered
    // ends in "Not authorized" or "Request dismissed" instead.
    if (says("Not authorized") || says("Request dismissed"))
        return false;
    return says("No authentication agent found") ||
           says("Error creating textual authentication agent") ||
           says("Error registering local authentication agent");
}

const Elevator& system_elevator() {
    static const SystemElevator elevator;
    return elevator;
}

Result<std::filesystem::path> root_only_program(const std::filesystem::path& program) {
    auto refuse = [&](const std::string& why) {
        return fail("helper_untrusted",
                    fmt::format("Loomtide won't run {} with administrator rights: {}, so another "
                                "program could have put its own in its place. Install Loomtide "
                                "where only root can change it (such as a folder under /opt).",
                                program.native(), why));
    };
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(program, ec);
    if (ec)
        return refuse(fmt::format("{} can't be looked at ({})", program.native(), ec.message()));

    // Each name is opened below the folder before it, never through a link, so what is
    // checked is what pkexec will find.
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0)
        return refuse(fmt::format("/ can't be looked at ({})", errno_error(errno).message));
    std::filesystem::path walked = "/";
    if (auto why = not_root_only(walked, st, false))
        return refuse(*why);
    auto names = real.relative_path();
    if (names.empty())
        return refuse("/ isn't a plain file");
    for (auto name = names.begin(); name != names.end(); ++name) {
        bool last = std::next(name) == names.end();
        walked /= *name;
        UniqueFd next(::openat(folder.get(), name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next || ::fstat(next.get(), &st) != 0)
            return refuse(fmt::format("{} can't be looked at ({})", walked.native(),
                                      errno_error(errno).message));
        if (auto why = not_root_only(walked, st, last))
            return refuse(*why);
        folder = std::move(next);
    }
    return real;
}

}  // namespace lt::platform
