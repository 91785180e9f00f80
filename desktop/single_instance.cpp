#include "desktop/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/fs.h"
#include "core/unique_fd.h"

namespace lt::desktop {

namespace {

constexpr std::size_t max_message_bytes = 1 << 20;
constexpr std::string_view ack_text = "ok";

constexpr std::string_view socket_file_name = "instance";
constexpr std::string_view lock_file_name = "instance.lock";

// The socket's address. sun_path holds at most 107 bytes, fewer than a home folder's path may
// take: a path that doesn't fit is given through the folder, already open, as
// /proc/self/fd/<n>/<name>, which names the same file whatever the length of the way to it.
socklen_t make_address(int folder_fd, const std::filesystem::path& folder, std::string_view name,
                       sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string text = (folder / name).native();
    if (text.size() + 1 > sizeof addr.sun_path)
        text = fmt::format("/proc/self/fd/{}/{}", folder_fd, name);
    std::memcpy(addr.sun_path, text.data(), text.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
}

// A folder of this user's that nobody else may enter; a link is never followed to one.
bool is_private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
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

Result<std::filesystem::path> single_instance_folder(const std::filesystem::path& data_dir) {
    if (auto made = make_private_folders(data_dir); !made)
        return fail("single_instance", fmt::format("couldn't make the data folder {}: {}",
                                                   data_dir.native(), made.error().message));
    struct stat st {};
    if (::stat(data_dir.c_str(), &st) != 0)
        return fail(errno_error(errno));
    if (st.st_uid != ::getuid())
        return fail("single_instance",
                    fmt::format("the data folder {} belongs to another user, who could change "
                                "what is kept there; remove it, or set XDG_DATA_HOME to a folder "
                                "of your own, and start again",
                                data_dir.native()));
    const std::filesystem::path folder = data_dir / "instance";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(errno_error(errno));
    if (!is_private_folder(folder))
        return fail("single_instance",
                    fmt::format("{} isn't a private folder of this user; remove it and start "
                                "again",
                                folder.native()));
    return folder;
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

std::optional<int> SingleInstanceListener::accept_peer() {
    UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0)
        return std::nullopt;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::getuid())
        return std::nullopt;  // root reached our socket: not ours to serve
    return conn.release();
}

std::optional<SecondLaunch> SingleInstanceListener::accept_one() {
    auto conn = accept_peer();
    if (!conn)
        return std::nullopt;
    return read_launch(*conn);
}

std::optional<SecondLaunch> read_launch(int connection) {
    UniqueFd conn(connection);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    unsigned char header[4];
    if (!read_exact(conn.get(), reinterpret_cast<char*>(header), 4, deadline))
        return std::nullopt;
    std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) |
                         (static_cast<std::uint32_t>(header[3]) << 24);
    if (size == 0 || size > max_message_bytes)
        return std::nullopt;
    std::string body(size, '\0');
    if (!read_exact(conn.get(), body.data(), size, deadline))
        return std::nullopt;
    auto launch = decode_launch(body);
    if (!launch)
        return std::nullopt;
    write_all(conn.get(), ack_text);
    return launch;
}

namespace {

Result<void> forward_launch(const sockaddr_un& addr, socklen_t addr_len, const SecondLaunch& self) {
    // The holder takes its lock before it binds: give it a moment to start listening.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    UniqueFd client;
    for (;;) {
        client.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (client.get() < 0)
            return fail(errno_error(errno));
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0)
            break;
        if ((errno != ENOENT && errno != ECONNREFUSED) ||
            std::chrono::steady_clock::now() >= deadline)
            return fail("single_instance", "couldn't reach the running instance");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only this user can enter the folder, but root could have put something there: our
    // arguments (links may carry sign-in codes) are for our own instance alone.
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0)
        return fail(errno_error(errno));
    if (cred.uid != ::getuid())
        return fail("single_instance", "the single-instance socket is held by another user");
    std::string body = encode_launch(self);
    auto size = static_cast<std::uint32_t>(body.size());
    std::string message{static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF),
                        static_cast<char>((size >> 16) & 0xFF),
                        static_cast<char>((size >> 24) & 0xFF)};
    message += body;
    if (!write_all(client.get(), message))
        return fail("single_instance", "couldn't hand the launch to the running instance");
    char ack[2];
    auto ack_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (!read_exact(client.get(), ack, 2, ack_deadline) || std::string_view(ack, 2) != ack_text)
        return fail("single_instance", "the running instance did not take the launch");
    return {};
}

}  // namespace

Result<std::unique_ptr<SingleInstanceListener>> claim_single_instance(
    const std::filesystem::path& folder, const SecondLaunch& self) {
    UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder_fd.get() < 0)
        return fail(errno_error(errno));
    sockaddr_un addr;
    const socklen_t addr_len = make_address(folder_fd.get(), folder, socket_file_name, addr);
    // The instance is whoever holds the lock; the socket file may be left over from one that
    // crashed, so the lock, not the file, decides.
    UniqueFd lock(::openat(folder_fd.get(), std::string(lock_file_name).c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        return fail(errno_error(errno));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return fail(errno_error(errno));
        LT_TRY(forward_launch(addr, addr_len, self));
        return std::unique_ptr<SingleInstanceListener>{};
    }
    if (::unlinkat(folder_fd.get(), std::string(socket_file_name).c_str(), 0) != 0 &&
        errno != ENOENT)
        return fail(errno_error(errno));
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (server.get() < 0)
        return fail(errno_error(errno));
    if (::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 ||
        ::listen(server.get(), 16) != 0)
        return fail(errno_error(errno));
    int flags = ::fcntl(server.get(), F_GETFL);
    ::fcntl(server.get(), F_SETFL, flags | O_NONBLOCK);
    return std::make_unique<SingleInstanceListener>(std::move(server), std::move(lock));
}

}  // namespace lt::desktop
