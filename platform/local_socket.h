#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace lt::platform {

// The named pipe between the launcher and the installer helper is an abstract Unix stream socket.
// Its address is the pipe name without the "\\.\pipe\" prefix; nothing is created on disk, and
// the name disappears with the listening socket. Errors carry the system's message alone.

/// The abstract socket name that stands for `pipe_name`.
std::string local_socket_name(std::string_view pipe_name);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

/// The credentials of the process at the other end of a connected socket (for a client: the
/// process that created the listening socket).
[[nodiscard]] Result<PeerCredentials> peer_credentials(int fd);

/// Whether a connected client is the one the listener waits for.
using PeerRule = std::function<bool(const PeerCredentials&)>;

/// The server end, for exactly one client. Binding fails while another socket holds the name, so
/// a second server on one name is refused.
class LocalListener {
public:
    [[nodiscard]] static Result<LocalListener> listen(std::string_view pipe_name);

    /// Waits at most `timeout` for a client that `accept` allows, then stops listening so no
    /// second client can connect. Any local process can find the name and connect, so every
    /// other client is disconnected at once and the wait goes on. {timed_out, ...} when no
    /// allowed client came.
    [[nodiscard]] Result<UniqueFd> accept_one(std::chrono::milliseconds timeout,
                                              const PeerRule& accept);

    int fd() const { return fd_.get(); }

private:
    explicit LocalListener(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

/// Connects to the listener named `pipe_name`.
[[nodiscard]] Result<UniqueFd> connect_local(std::string_view pipe_name);

struct CappedRead {
    std::string bytes;       // at most the limit
    bool truncated = false;  // more arrived than the limit; the rest was read and dropped
};

/// Reads until the peer closes its end. Keeps at most `limit` bytes but reads on and drops the
/// rest, so a writer never blocks on a reader that stopped early.
[[nodiscard]] Result<CappedRead> read_capped(int fd, std::size_t limit);

}  // namespace lt::platform
