/* Loaded with LD_PRELOAD into the launcher, it makes the files below one folder behave as
 * they do on homes we can't mount here:
 *
 *   LT_SHIM_UNDER=<text>     the files it acts on: those whose path holds the folder <text>
 *                            (everything else is left alone)
 *   LT_SHIM_LOCKS=enolck     flock and fcntl locks answer ENOLCK, as on a network home whose
 *                            lock manager can't be reached
 *   LT_SHIM_BIND=eperm       binding a Unix socket there answers EPERM, as on sshfs
 *   LT_SHIM_MACHINE=<name>   the launcher's names held on the computer (abstract sockets
 *                            "lt-instance-...") get <name> added, so launchers given different
 *                            names behave as if on two computers
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int setting_is(const char* name, const char* value) {
    const char* v = getenv(name);
    return v != NULL && strcmp(v, value) == 0;
}

static int path_is_under(const char* path) {
    const char* under = getenv("LT_SHIM_UNDER");
    if (under == NULL || under[0] == '\0')
        return 0;
    const char* at = strstr(path, under);
    size_t n = strlen(under);
    return at != NULL && (at[n] == '\0' || at[n] == '/');
}

static int fd_is_under(int fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    return path_is_under(target);
}

static int lock_refused(int fd) {
    return setting_is("LT_SHIM_LOCKS", "enolck") && fd_is_under(fd);
}

int flock(int fd, int operation) {
    static int (*real)(int, int);
    if (real == NULL)
        real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    if (lock_refused(fd)) {
        errno = ENOLCK;
        return -1;
    }
    return real(fd, operation);
}

static int is_lock_command(int cmd) {
    return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK ||
           cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
}

static int call_fcntl(const char* name, int fd, int cmd, void* arg) {
    int (*real)(int, int, ...) = (int (*)(int, int, ...))dlsym(RTLD_NEXT, name);
    if (is_lock_command(cmd) && lock_refused(fd)) {
        errno = ENOLCK;
        return -1;
    }
    return real(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return call_fcntl("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return call_fcntl("fcntl64", fd, cmd, arg);
}

/* The address with the machine's name added, for a held name of the launcher's. */
static const struct sockaddr* on_this_machine(const struct sockaddr* addr, socklen_t* len,
                                              struct sockaddr_un* out) {
    const char* machine = getenv("LT_SHIM_MACHINE");
    const struct sockaddr_un* un = (const struct sockaddr_un*)addr;
    if (machine == NULL || addr->sa_family != AF_UNIX ||
        *len <= offsetof(struct sockaddr_un, sun_path) + 1 || un->sun_path[0] != '\0' ||
        strncmp(un->sun_path + 1, "lt-instance-", 12) != 0)
        return addr;
    size_t name = *len - offsetof(struct sockaddr_un, sun_path);
    if (name + strlen(machine) + 1 > sizeof out->sun_path)
        return addr;
    memcpy(out, un, *len);
    memcpy(out->sun_path + name, "@", 1);
    memcpy(out->sun_path + name + 1, machine, strlen(machine));
    *len += (socklen_t)(strlen(machine) + 1);
    return (const struct sockaddr*)out;
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
    static int (*real)(int, const struct sockaddr*, socklen_t);
    if (real == NULL)
        real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
    const struct sockaddr_un* un = (const struct sockaddr_un*)addr;
    if (addr->sa_family == AF_UNIX && setting_is("LT_SHIM_BIND", "eperm") &&
        len > offsetof(struct sockaddr_un, sun_path) && un->sun_path[0] != '\0') {
        char path[sizeof un->sun_path + 1];
        size_t n = len - offsetof(struct sockaddr_un, sun_path);
        memcpy(path, un->sun_path, n);
        path[n] = '\0';
        char resolved[4096];
        /* The socket's folder may be named through /proc/self/fd/<n>/. */
        char* slash = strrchr(path, '/');
        if (slash != NULL) {
            *slash = '\0';
            if (realpath(path, resolved) != NULL && path_is_under(resolved)) {
                errno = EPERM;
                return -1;
            }
        }
    }
    struct sockaddr_un renamed;
    addr = on_this_machine(addr, &len, &renamed);
    return real(fd, addr, len);
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    static int (*real)(int, const struct sockaddr*, socklen_t);
    if (real == NULL)
        real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
    struct sockaddr_un renamed;
    addr = on_this_machine(addr, &len, &renamed);
    return real(fd, addr, len);
}
