#include "desktop/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/fs.h"

namespace lt::desktop {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::string_view kAck = "ok";

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() { return std::exchange(fd, -1); }
};

socklen_t make_address(const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);  // sun_path[0] = '\0': abstract name
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Waits up to `ms` for `events` on `fd`; false on time-out or error.
bool wait_for(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, ms);
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads exactly `n` bytes before `deadline`.
bool read_exact(int fd, char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !wait_for(fd, POLLIN, static_cast<int>(left)))
            return false;
        ssize_t r = ::recv(fd, out, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        out += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

std::string single_instance_name(std::string_view identifier, uid_t uid) {
    return fmt::format("{}-si-{}", identifier, uid);
}

std::string encode_launch(const SecondLaunch& launch) {
    std::string body = launch.cwd;
    body.push_back('\0');
    for (const auto& a : launch.args) {
        body += a;
        body.push_back('\0');
    }
    return body;
}

std::optional<SecondLaunch> decode_launch(std::string_view bytes) {
    if (bytes.empty() || bytes.back() != '\0')
        return std::nullopt;
    SecondLaunch launch;
    bool first = true;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        std::string part(bytes.substr(start, end - start));
        if (first)
            launch.cwd = std::move(part);
        else
            launch.args.push_back(std::move(part));
        first = false;
        start = end + 1;
    }
    return launch;
}

SingleInstanceListener::~SingleInstanceListener() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<SecondLaunch> SingleInstanceListener::accept_one() {
    Fd conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0)
        return std::nullopt;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
        return std::nullopt;  // another user reached our name: not ours to serve

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    unsigned char header[4];
    if (!read_exact(conn.fd, reinterpret_cast<char*>(header), 4, deadline))
        return std::nullopt;
    std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) |
                         (static_cast<std::uint32_t>(header[3]) << 24);
    if (size == 0 || size > kMaxMessage)
        return std::nullopt;
    std::string body(size, '\0');
    if (!read_exact(conn.fd, body.data(), size, deadline))
        return std::nullopt;
    auto launch = decode_launch(body);
    if (!launch)
        return std::nullopt;
    write_all(conn.fd, kAck);
    return launch;
}

Result<std::unique_ptr<SingleInstanceListener>> claim_single_instance(const std::string& name,
                                                                      const SecondLaunch& self) {
    sockaddr_un addr;
    socklen_t addr_len = make_address(name, addr);
    // A holder that ends between our bind and our connect frees the name: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (server.fd < 0)
            return fail(errno_error(errno));
        if (::bind(server.fd, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0) {
            if (::listen(server.fd, 16) != 0)
                return fail(errno_error(errno));
            int flags = ::fcntl(server.fd, F_GETFL);
            ::fcntl(server.fd, F_SETFL, flags | O_NONBLOCK);
            return std::make_unique<SingleInstanceListener>(server.release());
        }
        if (errno != EADDRINUSE)
            return fail(errno_error(errno));

        Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (client.fd < 0)
            return fail(errno_error(errno));
        if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
            if (errno == ECONNREFUSED)
                continue;
            return fail(errno_error(errno));
        }
        // The abstract namespace is open to every user: a holder of another uid is not our
        // instance, and our arguments (links may carry sign-in codes) are not for it.
        ucred cred{};
        socklen_t cred_len = sizeof cred;
        if (::getsockopt(client.fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0)
            return fail(errno_error(errno));
        if (cred.uid != ::getuid())
            return fail("single_instance", "the single-instance socket is held by another user");
        std::string body = encode_launch(self);
        auto size = static_cast<std::uint32_t>(body.size());
        std::string message{static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                            static_cast<char>((size >> 16) & 0xFF),
                            static_cast<char>((size >> 24) & 0xFF)};
        message += body;
        if (!write_all(client.fd, message))
            return fail("single_instance", "couldn't hand the launch to the running instance");
        char ack[2];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        if (!read_exact(client.fd, ack, 2, deadline) || std::string_view(ack, 2) != kAck)
            return fail("single_instance", "the running instance did not take the launch");
        return std::unique_ptr<SingleInstanceListener>{};
    }
    return fail("single_instance", "couldn't claim or reach the single-instance socket");
}

}  // namespace lt::desktop
