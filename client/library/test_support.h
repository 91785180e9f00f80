#pragma once

// Shared pieces of the library's tests: a temporary data folder, an event recorder, the log
// lines written during a test, and small record builders.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/engine/install_locations.h"
#include "client/library/events.h"
#include "client/logging/logger.h"
#include "client/model/stores.h"

namespace lt::library::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "lt-library-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// The events emitted, in order, as "name payload".
class RecordingEvents final : public EventSink {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::string(event) + " " + payload);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    /// Only the event names.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const std::string& e : take()) out.push_back(e.substr(0, e.find(' ')));
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

/// The lines the process logger writes from now on (into a fresh log folder).
class LogLines {
public:
    LogLines() {
        logging::init_logger();
        (void)logging::init_log_file(dir_.path());
    }
    /// Each line from the level on ("INFO library: ..."), without the timestamp.
    std::vector<std::string> take() {
        logging::flush_log();
        std::string text = read_text(dir_.path() / "loomtide.log");
        std::vector<std::string> lines;
        std::istringstream in(text.substr(std::exchange(read_, text.size())));
        for (std::string line; std::getline(in, line);) {
            auto stamp_end = line.find("Z ");
            std::size_t level = line.find_first_not_of(' ', stamp_end + 1);
            lines.push_back(level == std::string::npos ? line : line.substr(level));
        }
        return lines;
    }

private:
    TempDir dir_;
    std::size_t read_ = 0;
};

/// Locations that point into `root` and never at real system folders.
inline engine::InstallLocations sandbox_locations(const fs::path& root) {
    return engine::make_install_locations(root.string(), platform::SystemFolders{});
}

inline model::InstalledProduct installed_record(std::string slug, std::string name) {
    model::InstalledProduct p;
    p.slug = std::move(slug);
    p.name = std::move(name);
    p.version = "1.0.0";
    return p;
}

}  // namespace lt::library::testing
