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
#include "client/logging/logger.h"
#include "client/model/stores.h"
#include "core/app_host.h"
#include "core/log.h"
#include "tests/support/fake_app_host.h"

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

/// The application as the library sees it, with the events emitted in order as "name payload".
class RecordingHost {
public:
    AppHost& host() { return fake_; }
    test::FakeAppHost& fake() { return fake_; }
    operator AppHost&() { return fake_; }

    std::vector<std::string> take() {
        std::vector<std::string> out;
        for (std::string& call : fake_.take_calls())
            if (call.starts_with("emit "))
                out.push_back(call.substr(5));
        return out;
    }
    /// Only the event names.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const std::string& e : take()) out.push_back(e.substr(0, e.find(' ')));
        return out;
    }

private:
    test::FakeAppHost fake_;
};

/// The records logged from now on, as "LEVEL target: message" with the target as the log file
/// writes it ("library", "ui").
class LogLines {
public:
    std::vector<std::string> take() {
        std::vector<std::string> lines;
        for (const auto& r : sink_.records())
            lines.push_back(std::string(log::level_name(r.level)) + " " +
                            std::string(logging::written_target(r.target)) + ": " + r.message);
        sink_.clear();
        return lines;
    }

private:
    log::CapturingSink sink_;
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
