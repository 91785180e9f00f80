/*
 * Wraps POSIX file calls in Result-returning helpers for reading files, making folders and
 * replacing files durably. read_file takes the path as given. open_regular_file looks at the name,
 * opens it with non-blocking and optional no-follow flags, and compares device and inode against
 * the open descriptor; read_small_file then reads at most one byte past its cap. A durable write
 * creates a fresh temporary, fills it through write_all, fsyncs it, renames it over the target and
 * flushes the folder through sync_folder. make_folders_durably flushes each new folder into its
 * parent the same way, and make_own_folder adds ownership and parent checks on top.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"

namespace lt {

Error io_error(const std::error_code& ec) {
    return Error{"io", ec.message()};
}

Error errno_error(int err) {
    return io_error(std::error_code(err, std::generic_category()));
}

Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return fail(errno_error(errno));
    std::string out;
    struct stat st {};
    // The size only sets the reservation; reading runs to end of file, so a file that changes size
    // meanwhile is still read whole.
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // The signal came before any data, so reading again loses nothing.
            if (errno == EINTR)
                continue;
            return fail(errno_error(errno));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::error_code sync_folder(int dir_fd) {
    // A folder removed since it was opened has nothing left to flush: file systems that flush
    // folders by name (FUSE, network homes) answer ENOENT or ESTALE for it.
    auto gone = [] { return errno == ENOENT || errno == ESTALE; };
    // Opening "." relative to dir_fd gives a readable descriptor, which fsync needs even when
    // dir_fd was opened with O_PATH.
    UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return gone() ? std::error_code() : std::error_code(errno, std::generic_category());
    // EINVAL means the file system can't sync folders; that counts as done.
    if (::fsync(folder.get()) != 0 && errno != EINVAL && !gone())
        return {errno, std::generic_category()};
    return {};
}

void tighten_to_owner(int fd, unsigned mode) {
    struct stat st {};
    // Only a file owned by the effective user that grants group or others any bit is changed; a
    // failing fchmod is ignored.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, static_cast<mode_t>(mode));
}

Result<void> make_folders_durably(const std::filesystem::path& folder, unsigned mode) {
    std::filesystem::path current;
    // Iterating a path yields its components, so for /a/b the calls are mkdir of "/", "/a" and
    // "/a/b"; the root already exists and is passed over.
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) != 0) {
            // An existing name of any type is passed over untouched. Any other mkdir error ends
            // the walk and leaves the folders made so far in place.
            if (errno != EEXIST)
                return fail(errno_error(errno));
            continue;
        }
        // The new name is in its parent's entries: flushed now, before anything is put in it.
        UniqueFd parent(::open(current.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent)
            return fail(errno_error(errno));
        if (auto ec = sync_folder(parent.get()))
            return fail(io_error(ec));
    }
    return {};
}

Result<void> make_private_folders(const std::filesystem::path& folder) {
    LT_TRY(make_folders_durably(folder, 0700));
    // mkdir's mode was reduced by the umask and didn't touch existing folders, so the folder
    // itself is opened and tightened to 0700 if it grants others access.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return fail(errno_error(errno));
    tighten_to_owner(fd.get(), 0700);
    return {};
}

Result<void> make_own_folder(const std::filesystem::path& folder, std::string_view what,
                             std::string_view variable) {
    const std::string elsewhere = fmt::format("set {} to a folder of your own", variable);
    if (auto made = make_folders_durably(folder, 0700); !made)
        return fail("io", fmt::format("couldn't make the {} {}: {}", what, folder.native(),
                                      made.error().message));
    struct stat st {};
    // lstat looks at the name itself, so a link is seen as a link before anything follows it.
    if (::lstat(folder.c_str(), &st) != 0)
        return fail("io", fmt::format("couldn't look at the {} {}: {}", what, folder.native(),
                                      std::strerror(errno)));
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != ::getuid())
            return fail("io", fmt::format("the {} {} is a link that another user made, who "
                                          "could point it elsewhere; remove it, or {}, and "
                                          "start again",
                                          what, folder.native(), elsewhere));
        // A link this user made is followed, and the checks below apply to the folder it points
        // at.
        if (::stat(folder.c_str(), &st) != 0)
            return fail("io", fmt::format("couldn't look at the {} {}: {}", what, folder.native(),
                                          std::strerror(errno)));
    }
    if (!S_ISDIR(st.st_mode))
        return fail("io", fmt::format("the {} {} is not a folder; move it away, or {}, and "
                                      "start again",
                                      what, folder.native(), elsewhere));
    if (st.st_uid != ::getuid())
        return fail("io", fmt::format("the {} {} belongs to another user, who could change what "
                                      "is kept there; remove it, or {}, and start again",
                                      what, folder.native(), elsewhere));
    const std::filesystem::path parent = folder.parent_path();
    struct stat up {};
    // The parent is refused when someone other than this user or root owns it, or when others can
    // write to it and it is not sticky. Either one lets another user rename or replace the
    // folder's entry.
    if (!parent.empty() && ::stat(parent.c_str(), &up) == 0 &&
        ((up.st_uid != ::getuid() && up.st_uid != 0) ||
         ((up.st_mode & S_IWOTH) != 0 && (up.st_mode & S_ISVTX) == 0)))
        return fail("io", fmt::format("the {} {} is in {}, which another user may change, so "
                                      "they could put something else in its place; {} and "
                                      "start again",
                                      what, folder.native(), parent.native(), elsewhere));
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return fail("io", fmt::format("couldn't open the {} {}: {}", what, folder.native(),
                                      std::strerror(errno)));
    tighten_to_owner(fd.get(), 0700);
    return {};
}

namespace {

tl::unexpected<Error> system_failure(std::string code, int err) {
    return fail(std::move(code), std::generic_category().message(err));
}

tl::unexpected<Error> open_failure(int err) {
    // ENOENT gets its own code, so callers can tell a missing file from one they may not open.
    return system_failure(err == ENOENT ? "not_found" : "open", err);
}

tl::unexpected<Error> not_regular() {
    return fail("not_regular", "not a regular file");
}

}  // namespace

Result<RegularFile> open_regular_file(const std::filesystem::path& path, Links links) {
    // Look before opening: opening a device can do something by itself (a tape rewinds, a
    // line hangs up), and a FIFO is never to be touched.
    struct stat before {};
    // The links choice picks lstat or stat, so a FIFO or device is refused before it is ever
    // opened.
    int looked =
        links == Links::refuse ? ::lstat(path.c_str(), &before) : ::stat(path.c_str(), &before);
    if (looked != 0)
        return open_failure(errno);
    if (!S_ISREG(before.st_mode))
        return not_regular();
    // O_NONBLOCK keeps the open from waiting if the name was swapped for a FIFO after the stat;
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == Links::refuse)
        flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) {
        // With O_NOFOLLOW, ELOOP means the last component is now a link that appeared after lstat;
        // it is reported as not_regular, not as an open failure.
        if (errno == ELOOP && links == Links::refuse)
            return not_regular();
        return open_failure(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return system_failure("inspect", errno);
    // Matching device and inode show that the opened file is the one stat saw; a mismatch means
    // the name was replaced between the two.
    if (!S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino)
        return not_regular();
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<std::string> read_small_file(const std::filesystem::path& path, std::uint64_t limit,
                                    Links links) {
    // With limit 100 the message reads "larger than 100 bytes".
    auto too_large = [limit] {
        return fail("too_large", "larger than " + std::to_string(limit) + " bytes");
    };
    LT_ASSIGN_OR_RETURN(RegularFile file, open_regular_file(path, links));
    const UniqueFd& fd = file.fd;
    if (file.size > limit)
        return too_large();

    std::string out;
    out.reserve(static_cast<std::size_t>(file.size));
    char buf[64 * 1024];
    // One byte beyond the cap tells a file that grew since the size was looked at.
    while (out.size() <= limit) {
        // Each read asks for no more than the bytes left up to limit + 1. With limit 100 and 60
        // bytes read, want is 41, so a file that grew ends at 101 bytes and fails the check below.
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit + 1 - out.size()));
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            return fail("read", std::generic_category().message(err) + " (os error " +
                                    std::to_string(err) + ")");
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (out.size() > limit)
        return too_large();
    return out;
}

bool exists_no_follow(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A short write leaves the rest in bytes for the next turn of the loop.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno_error(errno));
        // A zero-byte write of a non-empty buffer would loop forever, so it is turned into EIO.
        if (n == 0)
            return fail(errno_error(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const std::filesystem::path& temp) {
    return write_file_atomically_in_pieces(
        target, [&](const WritePiece& write) { return write(bytes); }, temp);
}

Result<void> write_file_atomically_in_pieces(
    const std::filesystem::path& target,
    const std::function<Result<void>(const WritePiece&)>& produce,
    const std::filesystem::path& temp) {
    // For target data/plan.json the default temporary is data/plan.json.tmp, in the same folder,
    // so the rename stays on one file system.
    std::filesystem::path tmp =
        temp.empty() ? std::filesystem::path(target.string() + ".tmp") : temp;
    // Whatever file stands at the temporary's name (an earlier run's leftover, or something
    // planted) goes, and the temporary is made new: opening what is there could block on a
    // FIFO for good, and would write through a link or into a file with a second name. A
    // folder there is nobody's temporary: the write fails.
    UniqueFd fd;
    // At most three tries: each one unlinks and creates, and EEXIST on the third try, or any other
    // error, ends the write.
    for (int attempt = 0;; ++attempt) {
        // unlink's other failures, ENOENT above all, are ignored; O_EXCL below decides whether the
        // name is free.
        if (::unlink(tmp.c_str()) != 0 && errno == EISDIR)
            return fail(errno_error(EISDIR));
        // O_EXCL with O_NOFOLLOW either creates a new file or fails, and never opens or follows
        // what is there; 0644 is reduced by the umask.
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd)
            break;
        // Planted again in between: try again a little, then give up.
        if (errno != EEXIST || attempt == 2)
            return fail(errno_error(errno));
    }
    // err is read from errno before the call, so the close and unlink inside can't change the
    // error reported.
    auto abandon = [&](int err) {
        fd.reset();
        ::unlink(tmp.c_str());
        return fail(errno_error(err));
    };
    const WritePiece write = [&](std::string_view piece) { return write_all(fd.get(), piece); };
    // produce's own error is returned unchanged once the partial temporary is closed and removed;
    // target is left as it was.
    if (auto written = produce(write); !written) {
        fd.reset();
        ::unlink(tmp.c_str());
        return written;
    }
    // The data reaches disk before the rename, so after a crash the target name never points at
    // unflushed content.
    if (::fsync(fd.get()) != 0)
        return abandon(errno);
    // The result of close is checked as well, and a failure there removes the temporary.
    if (auto closed = fd.close(); !closed) {
        ::unlink(tmp.c_str());
        return fail(std::move(closed).error());
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // errno is saved before unlink can change it.
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(errno_error(err));
    }
    // Without this the rename itself may be lost, and the old content come back.
    std::filesystem::path folder = target.parent_path();
    // A bare file name has an empty parent, so the current folder is the one flushed.
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return fail(errno_error(errno));
    if (auto ec = sync_folder(dir.get()))
        return fail(io_error(ec));
    return {};
}

}  // namespace lt
