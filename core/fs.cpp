#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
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
    UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || (::fsync(folder.get()) != 0 && errno != EINVAL))
        return {errno, std::generic_category()};
    return {};
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const std::filesystem::path& temp, Durability durability) {
    std::filesystem::path tmp =
        temp.empty() ? std::filesystem::path(target.string() + ".tmp") : temp;
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return fail(errno_error(errno));
    auto abandon = [&](int err) {
        fd.reset();
        ::unlink(tmp.c_str());
        return fail(errno_error(err));
    };
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return abandon(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    const bool lasting = durability == Durability::lasting;
    if (lasting && ::fsync(fd.get()) != 0)
        return abandon(errno);
    if (auto closed = fd.close(); !closed) {
        ::unlink(tmp.c_str());
        return fail(std::move(closed).error());
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(errno_error(err));
    }
    // Without this the rename itself may be lost, and the old content come back.
    if (lasting) {
        std::filesystem::path folder = target.parent_path();
        UniqueFd dir(
            ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir)
            return fail(errno_error(errno));
        if (auto ec = sync_folder(dir.get()))
            return fail(io_error(ec));
    }
    return {};
}

}  // namespace lt
