#pragma once

// Shared pieces of the library's tests: a temporary data folder, an event recorder, the log
// lines written during a test, small record builders and a library in a temporary folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/engine/install_locations.h"
#include "client/library/job_queue.h"
#include "client/library/library.h"
#include "client/library/library_internal.h"
#include "client/logging/logger.h"
#include "client/model/catalogue.h"
#include "client/model/payloads.h"
#include "client/model/stores.h"
#include "core/app_host.h"
#include "core/log.h"
#include "tests/support/fake_app_host.h"
#include "tests/support/files.h"

namespace lt::library::testing {

namespace fs = std::filesystem;

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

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

inline model::Product catalogue_product(std::string slug, std::string name, bool owned = true) {
    model::Product p;
    p.slug = std::move(slug);
    p.name = std::move(name);
    p.owned = owned;
    return p;
}

inline model::DownloadEntry download_row(std::string slug, model::JobPhase phase,
                                         bool paused = false,
                                         std::optional<std::string> error = std::nullopt) {
    model::DownloadEntry e;
    e.slug = slug;
    e.name = std::move(slug);
    e.phase = phase;
    e.paused = paused;
    e.error = std::move(error);
    return e;
}

/// A library in a temporary folder whose install locations stay inside it, with the log lines
/// of the test.
struct LibraryFixture : ::testing::Test {
    LibraryFixture() : library(dir.path() / "data", sandbox_locations(dir.path() / "root")) {}

    void add_rows(std::initializer_list<model::DownloadEntry> rows) {
        state_of(library).jobs.with([&](JobQueue& q) {
            for (const model::DownloadEntry& e : rows) q.downloads[e.slug] = e;
        });
    }

    TempDir dir;
    LogLines log;
    Library library;
};

/// Runs `f` on the job queue under "queue lock": for tests that set up or read a queue state
/// no command would make.
template <class F>
decltype(auto) with_queue(Library& library, F&& f) {
    return state_of(library).jobs.with(std::forward<F>(f));
}

/// Runs `f` on the detected list under "detected lock".
template <class F>
decltype(auto) with_detected(Library& library, F&& f) {
    return state_of(library).detected.with(std::forward<F>(f));
}

inline model::InstalledProduct installed_record(std::string slug, std::string name) {
    model::InstalledProduct p;
    p.slug = std::move(slug);
    p.name = std::move(name);
    p.version = "1.0.0";
    return p;
}

}  // namespace lt::library::testing
