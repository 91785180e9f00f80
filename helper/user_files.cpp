#include "helper/user_files.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "helper/os_error.h"
#include "helper/validate.h"

namespace lt::helper {
namespace {

// The names of an absolute path, empty ones and "." dropped.
std::vector<std::string> names_of(const std::string& path) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start && path.compare(start, end - start, ".") != 0)
            names.emplace_back(path, start, end - start);
        start = end + 1;
    }
    return names;
}

// What to do about a folder on the way to the user's data folder that refuses the user's own
// rights, as a home does that lets in only the process that mounted it.
std::string home_refuses(const std::string& folder) {
    return " (" + shown(folder) +
           " doesn't let Loomtide's helper in, even with your rights: where your home is a FUSE "
           "mount, mount it with the option allow_root; else set XDG_DATA_HOME to a folder on a "
           "local disk)";
}

// Whether the folder open as `folder_fd`, which refused this process a name in it, is one of its
// user's own that refuses them all the same (or can't even be looked at), as a home does that
// lets in only the process that mounted it; not another user's private folder, which is simply
// not theirs.
bool own_folder_refuses(int folder_fd) {
    struct stat st {};
    if (::fstat(folder_fd, &st) != 0)
        return errno == EACCES || errno == EPERM;
    return st.st_uid == ::getuid();
}

// The first folder on the way to `path` that refuses this process though it is its user's own,
// if any.
std::optional<std::string> refusing_folder(const std::string& path) {
    const std::vector<std::string> names = names_of(path);
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    for (std::size_t i = 0; at && i + 1 < names.size(); ++i) {
        UniqueFd next(::openat(at.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next && (errno == EACCES || errno == EPERM))
            return own_folder_refuses(at.get()) ? std::optional(walked) : std::nullopt;
        at = std::move(next);
        walked += (i == 0 ? "" : "/") + names[i];
    }
    return std::nullopt;
}

// The account's primary group and groups; a user the system doesn't know gets no group's
// rights.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 65534;
    std::vector<gid_t> groups;
};

Identity identity_of(uid_t uid) {
    Identity identity;
    identity.uid = uid;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return identity;
    identity.gid = found->pw_gid;
    int count = 64;
    identity.groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, identity.gid, identity.groups.data(), &count) < 0) {
        identity.groups.resize(static_cast<std::size_t>(count));
        ::getgrouplist(found->pw_name, identity.gid, identity.groups.data(), &count);
    }
    identity.groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    return identity;
}

// Every id of the process the user's, real and saved ones too: a FUSE mount that lets only its
// user in asks for all of them, and root's can't come back.
bool become(const Identity& identity) {
    uid_t r = 0, e = 0, s = 0;
    gid_t gr = 0, ge = 0, gs = 0;
    return ::setgroups(identity.groups.size(), identity.groups.data()) == 0 &&
           ::setresgid(identity.gid, identity.gid, identity.gid) == 0 &&
           ::setresuid(identity.uid, identity.uid, identity.uid) == 0 &&
           ::getresuid(&r, &e, &s) == 0 && r == identity.uid && e == identity.uid &&
           s == identity.uid && ::getresgid(&gr, &ge, &gs) == 0 && ge == identity.gid;
}

// Requests: a kind byte, then the fields, each number as 8 bytes; answers: a status byte (0:
// done), the text's length as 8 bytes, a stat for a staged file, then the text (an error, or a
// plan's bytes). A staged file's descriptor comes with the status byte.
constexpr char read_plan_request = 'p';
constexpr char open_staged_request = 's';

void put_number(std::string& out, std::uint64_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

bool take_number(std::string_view& in, std::uint64_t& value) {
    if (in.size() < sizeof value)
        return false;
    std::memcpy(&value, in.data(), sizeof value);
    in.remove_prefix(sizeof value);
    return true;
}

// Sends all of `bytes`, the first of them with `fd` when it is one. false when the peer is gone.
bool send_all(int socket, std::string_view bytes, int fd = -1) {
    while (!bytes.empty()) {
        iovec part{const_cast<char*>(bytes.data()), bytes.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (fd >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        }
        ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        fd = -1;
    }
    return true;
}

// Waits up to `wait` (none: for ever) for bytes, then reads them; a descriptor that comes with
// them goes to `fd`. 0 at the peer's end, -1 on failure or when the wait ran out (errno says).
ssize_t receive_some(int socket, char* into, std::size_t size, UniqueFd* fd,
                     std::optional<std::chrono::milliseconds> wait) {
    for (;;) {
        if (wait) {
            pollfd ready{socket, POLLIN, 0};
            int polled = ::poll(&ready, 1, static_cast<int>(wait->count()));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled == 0)
                errno = ETIMEDOUT;
            if (polled <= 0)
                return -1;
        }
        iovec part{into, size};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        for (cmsghdr* header = got >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; header;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
                if (fd)
                    fd->reset(passed);
                else
                    ::close(passed);
            }
        }
        return got;
    }
}

// Reads exactly `size` bytes; false at the peer's end or on failure.
bool receive_all(int socket, char* into, std::size_t size, UniqueFd* fd,
                 std::optional<std::chrono::milliseconds> wait) {
    while (size > 0) {
        ssize_t got = receive_some(socket, into, size, fd, wait);
        if (got <= 0)
            return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::string answer(bool done, std::string_view text, const struct stat* st = nullptr) {
    std::string out(1, done ? '\0' : '\1');
    put_number(out, text.size());
    struct stat none {};
    const struct stat& shown_stat = st ? *st : none;
    out.append(reinterpret_cast<const char*>(&shown_stat), sizeof shown_stat);
    out.append(text);
    return out;
}

// The opener's loop: one request, one answer, until the helper lets go of its end.
[[noreturn]] void serve(int socket) {
    StagedFolders last;  // the copiers' files come folder by folder, one request at a time
    for (;;) {
        char kind = 0;
        std::uint64_t length = 0;
        if (!receive_all(socket, &kind, 1, nullptr, std::nullopt) ||
            !receive_all(socket, reinterpret_cast<char*>(&length), sizeof length, nullptr,
                         std::nullopt) ||
            length > 65536)
            _exit(0);
        std::string body(length, '\0');
        if (!receive_all(socket, body.data(), body.size(), nullptr, std::nullopt))
            _exit(0);
        std::string_view in(body);
        bool sent = false;
        if (kind == read_plan_request) {
            const std::string path(in);
            auto bytes = read_small_file(path, max_plan_file_size);
            std::string refused;
            if (!bytes) {
                if (auto folder = refusing_folder(path))
                    refused = home_refuses(*folder);
            }
            sent = bytes ? send_all(socket, answer(true, *bytes))
                         : send_all(socket, answer(false, bytes.error().message + refused));
        } else if (kind == open_staged_request) {
            std::uint64_t owned_from = 0, owner = 0;
            if (!take_number(in, owned_from) || !take_number(in, owner))
                _exit(1);
            auto file =
                walk_to_staged(std::string(in), owned_from, static_cast<uid_t>(owner), &last);
            sent = file ? send_all(socket, answer(true, {}, &file->st), file->fd.get())
                        : send_all(socket, answer(false, file.error().message));
        }
        if (!sent)
            _exit(0);
    }
}

// Whether what a walk to a staged file found at step `index` may be there: a folder on the way
// or, at the last step, a plain file with one name; from `owned_from` on, the owner's.
bool passes(const struct stat& st, bool file, std::size_t index, std::size_t owned_from,
            uid_t owner) {
    if (file ? !S_ISREG(st.st_mode) || st.st_nlink != 1 : !S_ISDIR(st.st_mode))
        return false;
    return index < owned_from || st.st_uid == owner;
}

// Reopens for reading the file open as a path: exactly the file that was checked. Without
// waiting: the user may hold a lease on the file, and an open would then wait for the user's
// program to let go of it, for the lease-break time (45 s) at every file, while other accounts'
// runs wait on this one.
UniqueFd open_for_reading(int path_fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
    return UniqueFd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// The staged file `names` reached through the folders held from the walk before, or none where
// they can't be used: another folder, or any of them no longer at its name in the one above it
// (swapped, for a link say), no longer passing the walk's checks, or any failure (the walk
// from / then tells what is wrong). Each folder is looked at by its name in the held one above
// it without following a link, as the walk opens it.
std::optional<StagedFile> through_held_folders(const StagedFolders& last,
                                               const std::vector<std::string>& names,
                                               std::size_t owned_from, uid_t owner) {
    const std::size_t folders = names.size() - 1;
    if (last.fds.size() != folders + 1 || last.ids.size() != folders ||
        last.owned_from != owned_from || last.owner != owner ||
        !std::equal(names.begin(), names.end() - 1, last.names.begin(), last.names.end()))
        return std::nullopt;
    StagedFile staged;
    for (std::size_t i = 0; i < folders; ++i)
        if (::fstatat(last.fds[i].get(), names[i].c_str(), &staged.st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !passes(staged.st, false, i, owned_from, owner) ||
            std::pair{staged.st.st_dev, staged.st.st_ino} != last.ids[i])
            return std::nullopt;
    UniqueFd file(
        ::openat(last.fds.back().get(), names.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &staged.st) != 0 ||
        !passes(staged.st, true, folders, owned_from, owner))
        return std::nullopt;
    staged.fd = open_for_reading(file.get());
    if (!staged.fd)
        return std::nullopt;
    return staged;
}

}  // namespace

Result<StagedFile> walk_to_staged(const std::string& source, std::size_t owned_from, uid_t owner,
                                  StagedFolders* last) {
    auto not_plain = [&] { return failure("staged file " + source + " isn't a plain file"); };
    auto cant_open = [&](int err) {
        return failure(with_system("can't open staged file " + source, err));
    };
    const std::vector<std::string> names = names_of(source);
    if (!source.starts_with('/') || names.empty())
        return not_plain();
    if (last) {
        if (auto staged = through_held_folders(*last, names, owned_from, owner))
            return std::move(*staged);
        // Another folder, or something changed on the way: the walk from / tells what.
        *last = StagedFolders{};
    }
    StagedFile staged;
    std::vector<UniqueFd> fds;
    std::vector<std::pair<dev_t, ino_t>> ids;
    fds.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fds.back())
        return cant_open(errno);
    std::string walked = "/";  // the folder open as fds.back()
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "..")
            return not_plain();
        const int at = fds.back().get();
        UniqueFd next(::openat(at, names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int err = errno;
            // Refused on the way to the user's own folder, or by it, with the user's rights.
            if ((err == EACCES || err == EPERM) && i <= owned_from + 1 && own_folder_refuses(at))
                return failure(with_system("can't open staged file " + source, err) +
                               home_refuses(walked));
            return cant_open(err);
        }
        walked += (i == 0 ? "" : "/") + names[i];
        if (::fstat(next.get(), &staged.st) != 0)
            return failure(with_system("can't inspect " + shown(walked), errno));
        bool file = i + 1 == names.size();
        if (file ? !S_ISREG(staged.st.st_mode) || staged.st.st_nlink != 1
                 : !S_ISDIR(staged.st.st_mode))
            return not_plain();
        if (!passes(staged.st, file, i, owned_from, owner))
            return failure("staged file " + source +
                           " doesn't belong to the user who asked for this change");
        if (!file)
            ids.emplace_back(staged.st.st_dev, staged.st.st_ino);
        fds.push_back(std::move(next));
    }
    staged.fd = open_for_reading(fds.back().get());
    if (!staged.fd && errno == EWOULDBLOCK)
        return failure("can't open staged file " + source +
                       ": another program holds a lease on it; close that program and try again");
    if (!staged.fd)
        return cant_open(errno);
    if (last) {
        fds.pop_back();  // the file's own
        *last = StagedFolders{
            {names.begin(), names.end() - 1}, std::move(fds), std::move(ids), owned_from, owner};
    }
    return staged;
}

Result<std::unique_ptr<UserFiles>> UserFiles::start(uid_t uid) {
    const Identity identity = identity_of(uid);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return failure(with_system("can't start reading your files", errno));
    UniqueFd ours(ends[0]), theirs(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0)
        return failure(with_system("can't start reading your files", errno));
    if (child == 0) {
        // Ends with the helper, and keeps nothing of the helper's open but its end.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            _exit(1);
        ours.reset();
        const int socket = theirs.release();
        if (socket > 3)
            ::close_range(3, static_cast<unsigned>(socket) - 1, 0);
        ::close_range(static_cast<unsigned>(socket) + 1, ~0U, 0);
        if (!become(identity))
            _exit(1);
        // The user may signal it, not look into it or steer it.
        ::prctl(PR_SET_DUMPABLE, 0);
        serve(socket);
    }
    theirs.reset();
    return std::unique_ptr<UserFiles>(new UserFiles(std::move(ours), child));
}

UserFiles::~UserFiles() {
    socket_.reset();  // its end of the line: the opener ends
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
}

Result<std::string> UserFiles::ask(const std::string& request, StagedFile* file) {
    std::lock_guard lock(mutex_);
    auto gone = [] { return failure("the helper's reader of your files stopped answering"); };
    if (!send_all(socket_.get(), request))
        return gone();
    char status = 0;
    std::uint64_t length = 0;
    struct stat st {};
    UniqueFd fd;
    const std::chrono::milliseconds wait = answer_wait;
    if (!receive_all(socket_.get(), &status, 1, &fd, wait) ||
        !receive_all(socket_.get(), reinterpret_cast<char*>(&length), sizeof length, nullptr,
                     wait) ||
        !receive_all(socket_.get(), reinterpret_cast<char*>(&st), sizeof st, nullptr, wait))
        return gone();
    std::string text(length, '\0');
    if (!receive_all(socket_.get(), text.data(), text.size(), nullptr, wait))
        return gone();
    if (status != 0)
        return failure(std::move(text));
    if (file) {
        if (!fd)
            return gone();
        file->fd = std::move(fd);
        file->st = st;
    }
    return text;
}

Result<std::string> UserFiles::read_plan(const std::string& path) {
    std::string request(1, read_plan_request);
    put_number(request, path.size());
    request += path;
    return ask(request, nullptr);
}

Result<StagedFile> UserFiles::open_staged(const std::string& source, std::size_t owned_from,
                                          uid_t owner) {
    std::string request(1, open_staged_request);
    put_number(request, source.size() + 16);
    put_number(request, owned_from);
    put_number(request, owner);
    request += source;
    StagedFile file;
    LT_TRY(ask(request, &file));
    return file;
}

}  // namespace lt::helper
