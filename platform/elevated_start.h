#pragma once

// Starting a program with administrator rights: through pkexec, or directly when this process
// already runs as root. Callers take an `Elevator` so that tests can start their own stand-in
// and nothing ever prompts.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace lt::platform {

/// How a program gets its rights.
class Elevator {
public:
    struct Started {
        pid_t pid = 0;
        /// Whether the process is pkexec (126: the prompt was dismissed, 127: not allowed).
        bool prompts = false;
        /// Where pkexec's standard error goes (and the program's once it runs): a file in
        /// memory, read with prompt_said once the process has ended. None when nothing prompts.
        UniqueFd said = UniqueFd();
    };
    virtual ~Elevator() = default;
    /// Starts `argv` (argv[0] the program) with administrator rights. The process must become
    /// the program in place (same process id), since only that process may report.
    /// Fails with {helper, why the program didn't start}, or {helper_untrusted, why} for a
    /// program that someone other than root could have replaced (root_only_program).
    [[nodiscard]] virtual Result<Started> start(const std::vector<std::string>& argv) const = 0;
    /// Ends a start whose password prompt is still open, so that the program never runs; true
    /// when it did. False once the program runs with its rights (or when nothing prompts): a
    /// program at work as root is left to finish, as only it knows how far it got. The caller
    /// still reaps the process.
    [[nodiscard]] virtual bool withdraw(const Started& started) const;
};

/// What the prompt wrote to its standard error, at most `most` bytes, blanks at either end
/// trimmed; "" when nothing was kept. Call it once the process has ended.
std::string prompt_said(const Elevator::Started& started, std::size_t most = 4096);

/// Whether the prompt couldn't be shown for want of an authentication agent (pkexec's own
/// words for it in `said`): a session without a desktop's agent and without a terminal for
/// pkexec's own, as under `su -` or `sudo -u`.
bool no_authentication_agent(std::string_view said);

/// Direct start when this process is root, else through pkexec; either way only a program
/// that root_only_program accepts.
const Elevator& system_elevator();

/// The program to run with administrator rights for `program`, with every link resolved, once
/// it is known that only root can change what runs: the file is a plain file of root's that no
/// one else may write, and every folder on its way from "/" is root's and writable by no one
/// else, except a sticky folder such as /tmp, where only an entry's owner may replace it.
/// Anything else could be swapped by another program before the next approved prompt.
/// Fails with {helper_untrusted, a sentence that says what is wrong and what to do}.
[[nodiscard]] Result<std::filesystem::path> root_only_program(const std::filesystem::path& program);

}  // namespace lt::platform
