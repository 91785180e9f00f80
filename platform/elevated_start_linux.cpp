#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/fs.h"
#include "platform/elevated_start.h"

extern char** environ;

namespace lt::platform {

namespace {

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
        bool root = ::geteuid() == 0;
        std::vector<std::string> command;
        if (!root)
            command.emplace_back("pkexec");
        command.insert(command.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        args.reserve(command.size() + 1);
        for (auto& arg : command) args.push_back(arg.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        int err = root ? ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(),
                                       direct_environment().data())
                       : ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
        if (err != 0)
            return fail("helper",
                        "couldn't start the installer helper: " + errno_error(err).message);
        return Started{pid, !root};
    }
};

}  // namespace

const Elevator& system_elevator() {
    static const SystemElevator elevator;
    return elevator;
}

}  // namespace lt::platform
