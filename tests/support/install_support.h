/*
 * Gives tests a fixture that publishes a source folder into the chunk store of a loopback dev
 * server, then installs and uninstalls it inside a per-test temporary folder. A test writes files
 * under source_, calls publish() to get a model::Install pointing at the server, and passes it to
 * install(), where RunOptions may replace the reporter, fetcher, applier and other parts.
 * installed() and tree_hashes hash what landed on disk, for comparison with expected_tree of the
 * manifest. The server's logger runs on its own thread and counts chunk downloads into served_,
 * which the test reads under served_mutex_.
 */
#pragma once

// A product published by loomtide-publish into the dev server's chunk store on 127.0.0.1, and
// installs of it under the install-root override, as the launcher runs them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "client/engine/install.h"
#include "client/engine/targets.h"
#include "client/engine/trash.h"
#include "client/engine/uninstall_files.h"
#include "client/http/chunk_fetcher.h"
#include "core/hash.h"
#include "tools/devserver/devserver.h"
#include "tools/publish/publish.h"

namespace lt::engine::testing_support {

namespace fs = std::filesystem;

// mt19937 is deterministic, so one seed always yields the same bytes; each byte keeps the low
// eight bits of one draw.
inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// Truncates any earlier content, and sets the mode on every call, so rewriting a file also resets
// it to 0755 or 0644.
inline void write_file(const fs::path& path, std::string_view bytes, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

/// Every regular file below `folder` by relative path, with its BLAKE3.
inline std::map<std::string, std::string> tree_hashes(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // A missing folder yields an empty map, which equals the expected tree of a manifest with no
    // files.
    if (!fs::exists(folder))
        return out;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file())
            continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        // Keyed by path relative to `folder`, e.g. folder /r/x and file /r/x/bin/a give "bin/a",
        // the form the manifest uses.
        out[fs::relative(item.path(), folder).string()] = blake3_hex(as_bytes(bytes));
    }
    return out;
}

/// What a manifest says the tree must hold.
inline std::map<std::string, std::string> expected_tree(const model::Manifest& manifest) {
    std::map<std::string, std::string> out;
    // If a path appears twice, the later entry's hash wins.
    for (const auto& file : manifest.files) out[file.path] = file.hash;
    return out;
}

/// The manifest's entry of `path`; none when it has no such file.
inline const model::FileEntry* find_file_entry(const model::Manifest& manifest,
                                               std::string_view path) {
    // Returns the first match; the pointer stays valid only while `manifest` lives and its files
    // are unchanged.
    for (const auto& file : manifest.files)
        if (file.path == path)
            return &file;
    return nullptr;
}

/// Collects nothing; counts phases for checks.
class CountingReporter : public ProgressReporter {
public:
    // The byte count is ignored; phases are kept in the order they were reported.
    void phase(model::JobPhase phase, std::uint64_t) override {
        std::lock_guard lock(mutex_);
        phases.push_back(phase);
    }
    void progress(std::uint64_t) override {}
    void waiting_for_turn(bool now) override {
        std::lock_guard lock(mutex_);
        // waits keeps the whole history while waiting holds only the latest state; it is atomic so
        // a test thread can poll it without the lock.
        waits.push_back(now);
        waiting = now;
    }
    std::vector<model::JobPhase> phases;
    std::vector<bool> waits;  // each time the job started (true) or stopped waiting
    std::atomic<bool> waiting = false;

private:
    std::mutex mutex_;
};

/// The parts of one install run a test may replace.
struct RunOptions {
    // Every member left at its default makes install() use the fixture's own part instead.
    std::set<std::string> repair = {};
    std::stop_token stop = {};
    FreeSpaceSource free_space = {};
    const ChunkFetcher* fetcher = nullptr;
    std::shared_ptr<ProgressReporter> reporter = {};
    std::shared_ptr<const Applier> applier = {};
    ClaimedFiles claimed = {};
    Trash* trash = nullptr;
    std::optional<fs::path> product_dir = {};  // none: product_dir()
};

class PublishedProduct : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp makes the folder for its owner only; the chmod lets other users enter it.
        char pattern[] = "/tmp/lt-install-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::chmod(root_.c_str(), 0755);
        source_ = root_ / "source";
        install_root_ = root_ / "installed";
        fs::create_directories(root_ / "serve" / "chunks");
        // One account that owns the product, for tests that ask the release server.
        devserver::Account owner{"u1", "ana@example.com", "pw", std::nullopt, "user", {"demo"}};
        // The server serves from root_/serve, whose chunks folder is where publish() writes.
        devserver::SampleData data{root_ / "serve", {owner}, json::Value::array()};
        server_ = std::make_unique<devserver::DevServer>(std::move(data));
        server_->http().set_logger(
            [this](const httplib::Request& req, const httplib::Response& res) {
                // Counts only successful chunk downloads not marked with kUncounted. The key drops
                // the eight characters of "/chunks/", so "/chunks/x" counts as "x".
                if (!req.path.starts_with("/chunks/") || res.status != 200 ||
                    req.get_header_value("User-Agent") == kUncounted)
                    return;
                std::lock_guard lock(served_mutex_);
                served_[req.path.substr(8)] += 1;
                served_bytes_ += res.body.size();
            });
        // Port 0 lets the system pick a free port; a failed start ends set-up here and fails the
        // test.
        ASSERT_TRUE(server_->start(0));
        // The same fixed key in every test, so publishes with it are repeatable.
        for (std::size_t i = 0; i < key_.size(); ++i)
            key_[i] = static_cast<std::uint8_t>(7 * i + 1);
    }

    void TearDown() override {
        // A test that skipped before this fixture's set-up has no server and no folder.
        if (server_)
            server_->stop();
        std::error_code ec;
        if (!root_.empty())
            fs::remove_all(root_, ec);
    }

    /// Publishes the source folder as the next build.
    model::Install publish(std::string version = "1.0.0") {
        auto manifest =
            publish::publish_build({source_, key_, chunk_size_, 3}, root_ / "serve" / "chunks");
        // On failure the test is marked failed but goes on with an empty manifest.
        EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().message);
        model::Install answer;
        answer.slug = "demo";
        answer.name = "Demo";
        answer.version = std::move(version);
        answer.manifest = manifest.value_or(model::Manifest{});
        answer.depot_key = publish::key_to_base64(key_);
        // The trailing slash lets a chunk name be appended directly.
        answer.chunk_base_url = server_->url() + "/chunks/";
        answer.archs = {model::Arch::x86_64};
        // layout_ is none unless the test sets it before publishing; locations() reads the same
        // field.
        answer.windows = layout_;
        return answer;
    }

    InstallLocations locations() const {
        return install_locations_for(make_install_locations(install_root_.string(), fail("x", "y")),
                                     layout_, std::nullopt);
    }

    Result<InstallOutcome> install(const model::Install& answer,
                                   const RunOptions& run = RunOptions()) {
        InstallLocations where = locations();
        // Without an override, a new applier is made for these locations, with its helper under
        // data_dir().
        auto applier = run.applier ? run.applier : make_applier(where, data_dir() / "helper");
        auto reporter = run.reporter ? run.reporter : std::make_shared<CountingReporter>();
        InstallRequest request{run.product_dir.value_or(product_dir()),
                               reporter,
                               run.fetcher ? *run.fetcher : fetcher_,
                               answer,
                               {std::begin(all_targets), std::end(all_targets)},
                               where,
                               applier,
                               run.repair,
                               run.stop,
                               run.free_space,
                               std::chrono::milliseconds(1),
                               [](std::chrono::milliseconds, std::stop_token) {}};
        // claimed and trash are set after construction because the request's initialiser list does
        // not take them.
        request.claimed = run.claimed;
        request.records.trash = run.trash;
        return install_build(request);
    }

    Result<std::vector<std::string>> uninstall(const ClaimedFiles& claimed = {}) {
        InstallLocations where = locations();
        // Always makes a new applier; the name "Demo" matches the one publish() gives the product.
        return uninstall_product_files(where, *make_applier(where, data_dir() / "helper"),
                                       product_dir(), "Demo", {}, claimed);
    }

    /// The installed files, by build path.
    std::map<std::string, std::string> installed() const {
        std::map<std::string, std::string> out;
        for (auto target : all_targets) {
            std::string name(target_name(target));
            // Keys gain the target's folder name, e.g. "name/bin/a", so files of different targets
            // cannot collide.
            for (auto& [path, hash] : tree_hashes(install_root_ / name))
                out[name + "/" + path] = hash;
        }
        return out;
    }

    std::map<std::string, int> served() {
        std::lock_guard lock(served_mutex_);
        // Returns a copy, so the test can read it while the server keeps counting.
        return served_;
    }
    std::uint64_t served_bytes() {
        std::lock_guard lock(served_mutex_);
        return served_bytes_;
    }
    void forget_served() {
        std::lock_guard lock(served_mutex_);
        // Clears both counts so the next run's downloads are measured on their own.
        served_.clear();
        served_bytes_ = 0;
    }

    // Requests sent with this user agent are left out of served(): a run stopped half way may
    // still have answers on their way when the next run starts.
    static constexpr const char* kUncounted = "lt-test-uncounted";

    fs::path data_dir() const { return root_ / "data"; }
    fs::path product_dir() const { return data_dir() / "products" / "demo"; }

    fs::path root_;
    fs::path source_;
    fs::path install_root_;
    ContentKey key_{};
    std::uint32_t chunk_size_ = 64 * 1024;
    std::optional<model::WindowsInstall> layout_;
    std::unique_ptr<devserver::DevServer> server_;
    // client_ is declared before fetcher_, so it is built first and fetcher_ can take a reference
    // to it.
    std::optional<http::HttpClient> client_ = *http::HttpClient::create(http::HttpClientOptions{});
    http::HttpChunkFetcher fetcher_{*client_};

private:
    std::mutex served_mutex_;
    std::map<std::string, int> served_;
    std::uint64_t served_bytes_ = 0;
};

}  // namespace lt::engine::testing_support
