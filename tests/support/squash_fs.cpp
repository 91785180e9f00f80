// A FUSE file system that shows one folder at another place, standing in for homes the launcher
// meets on other machines:
//
//   lt-squash-fs [--own[=<uid>:<gid>]] [--no-rename-flags] [--no-locks] <folder> <mount point>
//
// By default it runs as root and lets every user in (allow_other), doing each request with the
// asking process's user and groups, except that root counts as nobody: as an NFS server that
// squashes root does. With --own it lets only the user who runs it in, as a user's own FUSE
// mount does (sshfs, say); root may name that user and group (--own=uid:gid), the mount being
// made and everything after it done as them. --no-rename-flags answers EINVAL to a rename with
// flags, as sshfs and bindfs do. --no-locks answers ENOLCK to every lock, flock's and fcntl's, as a
// network home whose lock manager can't be reached does. A folder is flushed by its name, so one
// removed meanwhile answers ENOENT, as there. Runs in the foreground until it is unmounted.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int backing = -1;  // the folder shown
bool squash = true;
bool rename_flags = true;
bool locks = true;

unsigned own_uid = 0, own_gid = 0;

constexpr unsigned nobody = 65534;

// The request's caller's file rights on this thread while it lives (none in --own mode):
// through the system calls themselves, which change this thread alone.
class AsCaller {
public:
    AsCaller() {
        if (!squash)
            return;
        const fuse_context* caller = fuse_get_context();
        std::vector<gid_t> groups(64);
        int count = fuse_getgroups(static_cast<int>(groups.size()), groups.data());
        groups.resize(count > 0 && static_cast<std::size_t>(count) <= groups.size()
                          ? static_cast<std::size_t>(count)
                          : 0);
        for (gid_t& group : groups)
            if (group == 0)
                group = nobody;
        ::syscall(SYS_setgroups, groups.size(), groups.data());
        ::syscall(SYS_setfsgid, caller->gid == 0 ? nobody : caller->gid);
        ::syscall(SYS_setfsuid, caller->uid == 0 ? nobody : caller->uid);
    }
    ~AsCaller() {
        if (!squash)
            return;
        ::syscall(SYS_setfsuid, 0);
        ::syscall(SYS_setfsgid, 0);
        ::syscall(SYS_setgroups, 0, nullptr);
    }
    AsCaller(const AsCaller&) = delete;
    AsCaller& operator=(const AsCaller&) = delete;
};

// A request's path relative to the folder shown.
std::string rel(const char* path) {
    while (*path == '/') ++path;
    return *path ? path : ".";
}

int result(int value) {
    return value < 0 ? -errno : value;
}

void* init(fuse_conn_info*, fuse_config* config) {
    config->use_ino = 1;
    // Every lookup reaches the file system with its caller's rights: nothing cached is reused
    // for another user.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->hard_remove = 1;
    // Paths come with every request whose file still has a name: a folder is flushed by it.
    config->nullpath_ok = 0;
    return nullptr;
}

int do_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    AsCaller as;
    if (fi)
        return result(::fstat(static_cast<int>(fi->fh), st));
    return result(::fstatat(backing, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int do_access(const char* path, int mask) {
    AsCaller as;
    return result(::faccessat(backing, rel(path).c_str(), mask, AT_EACCESS));
}

int do_readlink(const char* path, char* out, size_t size) {
    AsCaller as;
    ssize_t n = ::readlinkat(backing, rel(path).c_str(), out, size - 1);
    if (n < 0)
        return -errno;
    out[n] = '\0';
    return 0;
}

int do_mknod(const char* path, mode_t mode, dev_t device) {
    AsCaller as;
    return result(::mknodat(backing, rel(path).c_str(), mode, device));
}

int do_mkdir(const char* path, mode_t mode) {
    AsCaller as;
    return result(::mkdirat(backing, rel(path).c_str(), mode));
}

int do_unlink(const char* path) {
    AsCaller as;
    return result(::unlinkat(backing, rel(path).c_str(), 0));
}

int do_rmdir(const char* path) {
    AsCaller as;
    return result(::unlinkat(backing, rel(path).c_str(), AT_REMOVEDIR));
}

int do_symlink(const char* target, const char* path) {
    AsCaller as;
    return result(::symlinkat(target, backing, rel(path).c_str()));
}

int do_rename(const char* from, const char* to, unsigned int flags) {
    if (flags != 0 && !rename_flags)
        return -EINVAL;
    AsCaller as;
    return result(::renameat2(backing, rel(from).c_str(), backing, rel(to).c_str(), flags));
}

int do_link(const char* from, const char* to) {
    AsCaller as;
    return result(::linkat(backing, rel(from).c_str(), backing, rel(to).c_str(), 0));
}

int do_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    AsCaller as;
    if (fi)
        return result(::fchmod(static_cast<int>(fi->fh), mode));
    return result(::fchmodat(backing, rel(path).c_str(), mode, 0));
}

int do_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    AsCaller as;
    if (fi)
        return result(::fchown(static_cast<int>(fi->fh), uid, gid));
    return result(::fchownat(backing, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int do_truncate(const char* path, off_t size, fuse_file_info* fi) {
    AsCaller as;
    if (fi)
        return result(::ftruncate(static_cast<int>(fi->fh), size));
    int fd = ::openat(backing, rel(path).c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    int done = result(::ftruncate(fd, size));
    ::close(fd);
    return done;
}

int do_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    AsCaller as;
    if (fi)
        return result(::futimens(static_cast<int>(fi->fh), times));
    return result(::utimensat(backing, rel(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int do_open(const char* path, fuse_file_info* fi) {
    AsCaller as;
    int fd = ::openat(backing, rel(path).c_str(), fi->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int do_create(const char* path, mode_t mode, fuse_file_info* fi) {
    AsCaller as;
    int fd = ::openat(backing, rel(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int do_read(const char*, char* out, size_t size, off_t offset, fuse_file_info* fi) {
    return result(static_cast<int>(::pread(static_cast<int>(fi->fh), out, size, offset)));
}

int do_write(const char*, const char* in, size_t size, off_t offset, fuse_file_info* fi) {
    return result(static_cast<int>(::pwrite(static_cast<int>(fi->fh), in, size, offset)));
}

int do_statfs(const char*, struct statvfs* st) {
    return result(::fstatvfs(backing, st));
}

int do_flush(const char*, fuse_file_info*) {
    return 0;
}

int do_release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int do_fsync(const char*, int data_only, fuse_file_info* fi) {
    int fd = static_cast<int>(fi->fh);
    return result(data_only ? ::fdatasync(fd) : ::fsync(fd));
}

int do_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    return result(::fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

int do_opendir(const char* path, fuse_file_info* fi) {
    AsCaller as;
    int fd = ::openat(backing, rel(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    fi->fh = reinterpret_cast<uint64_t>(dir);
    return 0;
}

int do_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
    DIR* dir = reinterpret_cast<DIR*>(fi->fh);
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    return 0;
}

int do_releasedir(const char*, fuse_file_info* fi) {
    ::closedir(reinterpret_cast<DIR*>(fi->fh));
    return 0;
}

// By the folder's name, as network file systems do.
int do_fsyncdir(const char* path, int, fuse_file_info*) {
    if (path == nullptr)
        return -ENOENT;
    AsCaller as;
    int fd = ::openat(backing, rel(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    int done = result(::fsync(fd));
    ::close(fd);
    return done;
}

int no_lock(const char*, fuse_file_info*, int, flock*) {
    return -ENOLCK;
}

int no_flock(const char*, fuse_file_info*, int) {
    return -ENOLCK;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--own") {
            squash = false;
        } else if (arg.starts_with("--own=")) {
            squash = false;
            if (std::sscanf(arg.c_str(), "--own=%u:%u", &own_uid, &own_gid) != 2)
                own_uid = 0;
        } else if (arg == "--no-rename-flags")
            rename_flags = false;
        else if (arg == "--no-locks")
            locks = false;
        else
            rest.push_back(arg);
    }
    if (rest.size() != 2) {
        std::fputs(
            "usage: lt-squash-fs [--own] [--no-rename-flags] [--no-locks] <folder> <mount point>\n",
            stderr);
        return 2;
    }
    backing = ::open(rest[0].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        std::perror(rest[0].c_str());
        return 1;
    }
    if (squash && ::geteuid() != 0) {
        std::fputs("lt-squash-fs: squashing root needs root\n", stderr);
        return 2;
    }
    // O_PATH can't be flushed or listed: a plain descriptor for what needs one.
    int plain = ::openat(backing, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (plain >= 0) {
        ::close(backing);
        backing = plain;
    }
    ::umask(0);  // the callers' modes as they asked for them

    fuse_operations ops{};
    ops.init = init;
    ops.getattr = do_getattr;
    ops.access = do_access;
    ops.readlink = do_readlink;
    ops.mknod = do_mknod;
    ops.mkdir = do_mkdir;
    ops.unlink = do_unlink;
    ops.rmdir = do_rmdir;
    ops.symlink = do_symlink;
    ops.rename = do_rename;
    ops.link = do_link;
    ops.chmod = do_chmod;
    ops.chown = do_chown;
    ops.truncate = do_truncate;
    ops.utimens = do_utimens;
    ops.open = do_open;
    ops.create = do_create;
    ops.read = do_read;
    ops.write = do_write;
    ops.statfs = do_statfs;
    ops.flush = do_flush;
    ops.release = do_release;
    ops.fsync = do_fsync;
    ops.fallocate = do_fallocate;
    ops.opendir = do_opendir;
    ops.readdir = do_readdir;
    ops.releasedir = do_releasedir;
    ops.fsyncdir = do_fsyncdir;
    if (!locks) {
        ops.lock = no_lock;
        ops.flock = no_flock;
    }

    std::string mount_point = rest[1];
    if (own_uid != 0) {
        // The mount as that user would make it (only its ids may come in), then that user.
        int fuse = ::open("/dev/fuse", O_RDWR);
        std::string options = "fd=" + std::to_string(fuse) +
                              ",rootmode=40000,user_id=" + std::to_string(own_uid) +
                              ",group_id=" + std::to_string(own_gid);
        if (fuse < 0 || ::mount("lt-squash-fs", mount_point.c_str(), "fuse.lt-squash-fs",
                                MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            std::perror("lt-squash-fs: mount");
            return 1;
        }
        if (::setgroups(0, nullptr) != 0 || ::setresgid(own_gid, own_gid, own_gid) != 0 ||
            ::setresuid(own_uid, own_uid, own_uid) != 0) {
            std::perror("lt-squash-fs: setresuid");
            return 1;
        }
        mount_point = "/dev/fd/" + std::to_string(fuse);
    }
    std::vector<std::string> args = {argv[0], "-f", "-s", "-o", "fsname=lt-squash-fs"};
    if (squash)
        args.insert(args.end(), {"-o", "allow_other"});
    args.push_back(mount_point);
    std::vector<char*> fuse_argv;
    for (std::string& arg : args) fuse_argv.push_back(arg.data());
    return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &ops, nullptr);
}
