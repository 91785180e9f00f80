#pragma once

// Files for tests: a fresh folder that goes away with everything in it, whole-file text, and
// scripts that stand in for programs.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lt::test_support {

/// A new folder in the system's temporary folder, removed with its contents when dropped.
class TempDir {
public:
    /// Who may enter the folder: only this user (as mkdtemp makes it), or everyone (0755).
    enum class Access { owner, everyone };

    explicit TempDir(Access access = Access::owner) {
        std::string pattern = (std::filesystem::temp_directory_path() / "lt-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("couldn't create a temporary folder");
        path_ = pattern;
        if (access == Access::everyone)
            ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Writes `text` to `path`, creating the missing folders.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

/// The whole file, or "" when it can't be read.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Writes `text` to `path` as a program anyone may run (0755), creating the missing folders.
inline void write_program(const std::filesystem::path& path, std::string_view text) {
    write_text(path, text);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

/// The strings of `text` that each end with a NUL, as a script writes its arguments with
/// `printf '%s\0' "$@"`; an unterminated tail is left out.
inline std::vector<std::string> split_nul(std::string_view text) {
    std::vector<std::string> out;
    std::string_view::size_type start = 0;
    for (std::string_view::size_type end; (end = text.find('\0', start)) != std::string_view::npos;
         start = end + 1)
        out.emplace_back(text.substr(start, end - start));
    return out;
}

/// A FIFO that nobody writes to, as someone could plant in place of a file: a plain open of it
/// for reading waits for a writer for ever. `release` (also on drop) comes as a writer and
/// leaves at once, so a reader stuck on it gets an empty file and the test can end.
class Fifo {
public:
    explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
        std::filesystem::create_directories(path_.parent_path());
        if (::mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("couldn't make a FIFO");
    }
    ~Fifo() { release(); }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    void release() {
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace lt::test_support
