/*
 * Implements the Linux side of the local socket API by mapping pipe names to abstract Unix stream
 * socket addresses. The listener binds one such address and hands out one client that has been
 * checked against a rule, and clients connect to the same name. listen and connect_local both
 * build their address with abstract_address and their socket with new_socket, so both ends derive
 * the same address. Once accept_one returns a client the listener holds no socket, so later calls
 * fail with EBADF.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/fs.h"
#include "platform/local_socket.h"

namespace lt::platform {
namespace {

// Only this exact prefix is stripped, and only once; any other name is used as it stands.
constexpr std::string_view pipe_prefix = R"(\\.\pipe\)";

// Room for a few strangers queued ahead of the real client, who are turned away one by one.
constexpr int backlog = 8;

// Fills an abstract address (a leading zero byte, no terminator) and returns its length.
Result<socklen_t> abstract_address(std::string_view pipe_name, sockaddr_un& address) {
    // The name lands after a zero byte, which address = {} leaves in sun_path[0] to mark the
    // address as abstract.
    std::string name = local_socket_name(pipe_name);
    address = {};
    address.sun_family = AF_UNIX;
    // The leading zero byte takes one slot, so with Linux's 108-byte sun_path the longest name is
    // 107 bytes. An empty name is refused with the same error.
    if (name.empty() || name.size() + 1 > sizeof address.sun_path)
        return fail(errno_error(ENAMETOOLONG));
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The kernel reads an abstract name up to this length, so the length covers the family field,
    // the zero byte and the name, with nothing after it.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

Result<UniqueFd> new_socket() {
    // SOCK_CLOEXEC keeps the socket out of programs this process executes.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail(errno_error(errno));
    return fd;
}

}  // namespace

std::string local_socket_name(std::string_view pipe_name) {
    if (pipe_name.starts_with(pipe_prefix))
        pipe_name.remove_prefix(pipe_prefix.size());
    return std::string(pipe_name);
}

Result<PeerCredentials> peer_credentials(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    // SO_PEERCRED reports the credentials the peer had when it connected, or when it listened on
    // the server end.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return fail(errno_error(errno));
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

Result<LocalListener> LocalListener::listen(std::string_view pipe_name) {
    sockaddr_un address;
    LT_ASSIGN_OR_RETURN(socklen_t length, abstract_address(pipe_name, address));
    LT_ASSIGN_OR_RETURN(UniqueFd fd, new_socket());
    // While another socket holds the name, bind fails with EADDRINUSE.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd.get(), backlog) != 0)
        return fail(errno_error(errno));
    return LocalListener(std::move(fd));
}

Result<UniqueFd> LocalListener::accept_one(std::chrono::milliseconds timeout,
                                           const PeerRule& accept) {
    if (!fd_)
        return fail(errno_error(EBADF));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounding up means a deadline 0.3 ms away still polls for 1 ms instead of timing out
        // early. An interrupted poll recomputes what is left.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        pollfd waiting{fd_.get(), POLLIN, 0};
        int ready = left.count() > 0 ? ::poll(&waiting, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return fail(errno_error(errno));
        if (ready == 0)
            return fail("timed_out", "no client connected in time");
        UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            // ECONNABORTED means the client gave up before it was accepted, so the wait goes on.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return fail(errno_error(errno));
        }
        auto peer = peer_credentials(client.get());
        // A client is turned away when its credentials can't be read or when no rule is given. Its
        // UniqueFd closes the socket on continue.
        if (!peer || !accept || !accept(*peer))
            continue;  // closing it tells the stranger no; the real client may still come
        fd_.reset();   // one client only: the name is free again and later connects are refused
        return client;
    }
}

Result<UniqueFd> connect_local(std::string_view pipe_name) {
    sockaddr_un address;
    LT_ASSIGN_OR_RETURN(socklen_t length, abstract_address(pipe_name, address));
    LT_ASSIGN_OR_RETURN(UniqueFd fd, new_socket());
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return fail(errno_error(errno));
    return fd;
}

Result<CappedRead> read_capped(int fd, std::size_t limit) {
    CappedRead out;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_error(errno));
        }
        if (n == 0)
            return out;
        auto got = static_cast<std::size_t>(n);
        // A read that would pass the limit is dropped whole. With a limit of 10 and 8 bytes kept,
        // a 5-byte read leaves 8 bytes and sets truncated. Everything after that is read and
        // dropped as well.
        if (out.truncated || out.bytes.size() + got > limit) {
            out.truncated = true;  // keep nothing from this read on
            continue;
        }
        out.bytes.append(buffer, got);
    }
}

}  // namespace lt::platform
