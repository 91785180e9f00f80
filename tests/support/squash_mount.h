#pragma once

// Mounts made by lt-squash-fs (squash_fs.cpp) for a test: a test program that uses them gets
// the program's path as LT_SQUASH_FS from the build.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace lt::test_support {

/// A FUSE mount of `backing` at `mount_point` by lt-squash-fs with `args`; unmounted when
/// dropped. `mounted()` is false where it couldn't be made.
class SquashMount {
public:
    SquashMount(const std::filesystem::path& backing, const std::filesystem::path& mount_point,
                const std::vector<std::string>& args)
        : mount_point_(mount_point) {
#ifdef LT_SQUASH_FS
        std::vector<std::string> argv = {LT_SQUASH_FS};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(backing.string());
        argv.push_back(mount_point.string());
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::execvp(raw[0], raw.data());
            _exit(127);
        }
        struct stat above {};
        ::stat(mount_point.parent_path().c_str(), &above);
        for (int i = 0; i < 200 && !mounted_; ++i) {
            struct stat st {};
            mounted_ =
                ::stat(mount_point.c_str(), &st) != 0 ? errno == EACCES : st.st_dev != above.st_dev;
            if (!mounted_)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
#else
        (void)backing;
        (void)args;
#endif
    }
    ~SquashMount() {
        if (daemon_ <= 0)
            return;
        if (mounted_)
            ::umount2(mount_point_.c_str(), MNT_DETACH);
        else
            ::kill(daemon_, SIGKILL);
        int status = 0;
        ::waitpid(daemon_, &status, 0);
    }
    SquashMount(const SquashMount&) = delete;
    SquashMount& operator=(const SquashMount&) = delete;
    bool mounted() const {
        return mounted_;
    }
    /// Whether this program can make one: as root, with FUSE and lt-squash-fs there.
    static bool available() {
#ifdef LT_SQUASH_FS
        return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0;
#else
        return false;
#endif
    }

private:
    std::filesystem::path mount_point_;
    pid_t daemon_ = -1;
    bool mounted_ = false;
};

}  // namespace lt::test_support
