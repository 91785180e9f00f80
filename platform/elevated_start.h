#pragma once

// Starting a program with administrator rights: through pkexec, or directly when this process
// already runs as root. Callers take an `Elevator` so that tests can start their own stand-in
// and nothing ever prompts.

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.h"

namespace lt::platform {

/// How a program gets its rights.
class Elevator {
public:
    struct Started {
        pid_t pid = 0;
        /// Whether the process is pkexec (126: the prompt was dismissed, 127: not allowed).
        bool prompts = false;
    };
    virtual ~Elevator() = default;
    /// Starts `argv` (argv[0] the program) with administrator rights. The process must become
    /// the program in place (same process id), since only that process may report.
    /// Fails with {helper, why the program didn't start}.
    [[nodiscard]] virtual Result<Started> start(const std::vector<std::string>& argv) const = 0;
};

/// Direct start when this process is root, else through pkexec.
const Elevator& system_elevator();

}  // namespace lt::platform
