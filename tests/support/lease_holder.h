#pragma once

// Another user's program that holds a write lease on a file and never lets go when the kernel
// asks it to: a process of its own, running as that user, until the holder lets go.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace lt::test_support {

class LeaseHolder {
public:
    LeaseHolder(const std::filesystem::path& file, uid_t user) {
        int ready[2], done[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (::pipe2(done, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            ::signal(SIGIO, SIG_IGN);  // the kernel's call to let go goes unheard
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0)
                ::_exit(1);
            const int fd = ::open(file.c_str(), O_RDWR);
            const char held = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
            char byte = 0;
            if (::write(ready[1], &held, 1) != 1 || ::read(done[0], &byte, 1) < 0)
                ::_exit(1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        char held = 0;
        held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
        ::close(ready[0]);
    }

    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    ~LeaseHolder() { let_go(); }

    // Whether the user's program took the lease.
    bool held() const { return held_; }

    // The program ends, and the lease with it. A process forked while the holder held on keeps
    // its end of the pipe: let go only once such processes are gone.
    void let_go() {
        if (done_ >= 0)
            ::close(done_);
        done_ = -1;
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    bool held_ = false;
};

}  // namespace lt::test_support
