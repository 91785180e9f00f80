#include "desktop/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <stdio.h>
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
#include <functional>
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

// Moves what is at `path` to a free name beside it: "<name>.old", "<name>.old-2", ...
Result<std::filesystem::path> move_out_of_the_way(const std::filesystem::path& path) {
    for (int n = 1; n <= 100; ++n) {
        std::filesystem::path target = path;
        target += n == 1 ? ".old" : ".old-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return fail(errno_error(errno));
        // A file system that can't refuse to replace: only this user writes here, so a name
        // that is free now stays free.
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0)
            continue;
        if (::rename(path.c_str(), target.c_str()) == 0)
            return target;
        return fail(errno_error(errno));
    }
    return fail(errno_error(EEXIST));
}

}  // namespace

Result<std::filesystem::path> single_instance_folder(const std::filesystem::path& data_dir,
                                                     std::vector<std::string>* notes) {
    LT_TRY(make_own_folder(data_dir, "data folder", "XDG_DATA_HOME"));
    const std::filesystem::path folder = data_dir / "instance";
    auto note = [&](std::string text) {
        if (notes)
            notes->push_back(std::move(text));
    };
    // What is in the way is of this user's own making (a copy, a restore, an older version):
    // put right, never refused, as long as nobody else owns it.
    for (int attempt = 0;; ++attempt) {
        if (::mkdir(folder.c_str(), 0700) == 0)
            return folder;
        if (errno != EEXIST || attempt == 3)
            return fail("single_instance",
                        fmt::format("couldn't make the folder {}: {}; free some space there, or "
                                    "make it yourself as a folder only you may enter, and start "
                                    "again",
                                    folder.native(), std::strerror(errno)));
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_uid != ::getuid())
                return fail("single_instance",
                            fmt::format("{} belongs to another user, who could reach this "
                                        "user's launcher through it; have it removed (by an "
                                        "administrator) and start again",
                                        folder.native()));
            if ((st.st_mode & 077) != 0) {
                UniqueFd fd(
                    ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!fd || ::fchmod(fd.get(), 0700) != 0)
                    return fail("single_instance",
                                fmt::format("{} may be entered by other users and couldn't be "
                                            "made private ({}); run chmod 700 on it and start "
                                            "again",
                                            folder.native(), std::strerror(errno)));
                note(
                    fmt::format("{} could be entered by other users (mode {:o}); it is now "
                                "this user's alone",
                                folder.native(), st.st_mode & 07777));
            }
            return folder;
        }
        if (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) {
            // Only the name goes: whatever a link points to stays as it is.
            if (::unlink(folder.c_str()) != 0 && errno != ENOENT)
                return fail("single_instance",
                            fmt::format("couldn't remove {}, which is in the way of the "
                                        "launcher's own folder: {}; remove it and start again",
                                        folder.native(), std::strerror(errno)));
            note(fmt::format("removed {} ({}), which was in the way of the launcher's own folder",
                             folder.native(), S_ISLNK(st.st_mode) ? "a link" : "a socket"));
            continue;
        }
        auto moved = move_out_of_the_way(folder);
        if (!moved)
            return fail("single_instance",
                        fmt::format("{} is not a folder and couldn't be moved aside: {}; move "
                                    "it elsewhere and start again",
                                    folder.native(), moved.error().message));
        note(fmt::format("{} was not a folder; moved aside as {}", folder.native(),
                         moved->native()));
    }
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

struct Address {
    sockaddr_un addr{};
    socklen_t len = 0;
};

// The name the instance holds on this computer where the data folder's file system can't lock
// or hold a socket: taken by one process at a time, freed by the system when it ends, and
// named from the user and the instance folder itself, so launchers of one data folder meet.
Address held_name(int folder_fd) {
    struct stat st {};
    ::fstat(folder_fd, &st);
    Address a;
    a.addr.sun_family = AF_UNIX;
    const std::string name =
        fmt::format("lt-instance-{}-{:x}-{:x}", ::getuid(), static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino));
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

bool gone_or_not_yet(int err) {
    return err == ENOENT || err == ECONNREFUSED || err == EACCES || err == EPERM;
}

Result<void> forward_launch(const std::vector<Address>& addresses, const SecondLaunch& self) {
    // The holder takes its lock before it binds: give it a moment to start listening.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    UniqueFd client;
    for (bool reached = false; !reached;) {
        for (const Address& a : addresses) {
            client.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (client.get() < 0)
                return fail(errno_error(errno));
            if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) {
                reached = true;
                break;
            }
            if (!gone_or_not_yet(errno))
                return fail("single_instance", "couldn't reach the running instance");
        }
        if (reached)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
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

UniqueFd listening(int fd) {
    UniqueFd server(fd);
    int flags = ::fcntl(server.get(), F_GETFL);
    ::fcntl(server.get(), F_SETFL, flags | O_NONBLOCK);
    return server;
}

// Binds and listens at `a`; the error number on failure.
int bind_at(const Address& a, UniqueFd& out) {
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (server.get() < 0)
        return errno;
    if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0 ||
        ::listen(server.get(), 16) != 0)
        return errno;
    out = listening(server.release());
    return 0;
}

// Opens the lock file as this user's own: anything else in its place (left by someone while
// the folder was open to others) is removed first. -errno when it can't be had.
int open_lock(int folder_fd) {
    const std::string name(lock_file_name);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid())
            return fd;
        int err = fd >= 0 ? EPERM : errno;
        if (fd >= 0)
            ::close(fd);
        if (err != EPERM && err != EACCES && err != ELOOP)
            return -err;
        ::unlinkat(folder_fd, name.c_str(), 0);
    }
    return -EPERM;
}

using Claimed = Result<std::unique_ptr<SingleInstanceListener>>;
using Note = std::function<void(std::string)>;

constexpr std::string_view instead =
    "one launcher per data folder is kept by a name held on this computer instead";

// The name alone decides: the first to hold it is the instance; a later launch goes to it.
// `lock`, when held, stays with the listener; `failed` says what couldn't be done.
Claimed claim_by_name(const Address& held, const SecondLaunch& self, UniqueFd lock,
                      std::string_view failed) {
    UniqueFd server;
    int err = bind_at(held, server);
    if (err == EADDRINUSE) {
        LT_TRY(forward_launch({held}, self));
        return std::unique_ptr<SingleInstanceListener>{};
    }
    if (err != 0)
        return fail("single_instance",
                    fmt::format("{}: {}; start the launcher again", failed, std::strerror(err)));
    return std::make_unique<SingleInstanceListener>(std::move(server), std::move(lock));
}

// The instance that holds the lock listens on the socket file, made anew (one that crashed may
// have left it); where it can't be made (no sockets on this file system, as sshfs, or no room
// for one more file), on the held name instead, unless another launcher holds that.
Claimed listen_as_holder(int folder_fd, const std::filesystem::path& folder, const Address& file,
                         const Address& held, const SecondLaunch& self, UniqueFd lock,
                         const Note& note) {
    if (::unlinkat(folder_fd, std::string(socket_file_name).c_str(), 0) != 0 && errno != ENOENT &&
        errno != EPERM && errno != EACCES)
        return fail("single_instance",
                    fmt::format("couldn't replace {}: {}; remove it and start again",
                                (folder / socket_file_name).native(), std::strerror(errno)));
    UniqueFd server;
    if (int err = bind_at(file, server); err != 0) {
        const std::string socket = (folder / socket_file_name).native();
        note(
            fmt::format("couldn't make the socket {} ({}); later launches reach this one by a "
                        "name held on this computer instead",
                        socket, std::strerror(err)));
        return claim_by_name(
            held, self, std::move(lock),
            fmt::format("couldn't make the socket {} nor hold a name for it", socket));
    }
    return std::make_unique<SingleInstanceListener>(std::move(server), std::move(lock));
}

}  // namespace

Result<std::unique_ptr<SingleInstanceListener>> claim_single_instance(
    const std::filesystem::path& folder, const SecondLaunch& self,
    std::vector<std::string>* notes) {
    UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder_fd.get() < 0)
        return fail("single_instance", fmt::format("couldn't open the folder {}: {}",
                                                   folder.native(), std::strerror(errno)));
    Address file;
    file.len = make_address(folder_fd.get(), folder, socket_file_name, file.addr);
    const Address held = held_name(folder_fd.get());
    const Note note = [&](std::string text) {
        if (notes)
            notes->push_back(std::move(text));
    };

    const std::string by_name_failure =
        fmt::format("couldn't keep to one launcher for the data folder of {}", folder.native());

    // The instance is whoever holds the lock; the socket file may be left over from one that
    // crashed, so the lock, not the file, decides.
    int opened = open_lock(folder_fd.get());
    if (opened == -EDQUOT || opened == -ENOSPC) {
        note(fmt::format("couldn't make the lock file {} ({}); {}",
                         (folder / lock_file_name).native(), std::strerror(-opened), instead));
        return claim_by_name(held, self, UniqueFd{}, by_name_failure);
    }
    if (opened < 0)
        return fail("single_instance",
                    fmt::format("couldn't open the lock file {}: {}; remove it and start again",
                                (folder / lock_file_name).native(), std::strerror(-opened)));
    UniqueFd lock(opened);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            LT_TRY(forward_launch({file, held}, self));
            return std::unique_ptr<SingleInstanceListener>{};
        }
        // A home whose lock manager can't be reached, or a file system without locks.
        note(fmt::format("the file system of {} can't lock files ({}); {}", folder.native(),
                         std::strerror(errno), instead));
        return claim_by_name(held, self, UniqueFd{}, by_name_failure);
    }
    return listen_as_holder(folder_fd.get(), folder, file, held, self, std::move(lock), note);
}

}  // namespace lt::desktop
