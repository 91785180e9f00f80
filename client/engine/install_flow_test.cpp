// Whole installs under the install-root override against the dev server's chunk store.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "client/engine/install.h"
#include "client/engine/installed_verify.h"
#include "client/engine/pending.h"
#include "client/engine/registry_entry.h"
#include "client/engine/shared_files.h"
#include "client/engine/stored_records.h"
#include "client/engine/uninstall_files.h"
#include "core/unique_fd.h"
#include "helper/plan_format.h"
#include "helper/test_support.h"
#include "helper/validate.h"
#include "tests/support/files.h"
#include "tests/support/install_support.h"
#include "tests/support/layouts.h"
#include "tests/support/sync_journal.h"

#ifndef SYS_quotactl_fd
#define SYS_quotactl_fd 443
#endif

namespace lt::engine {
namespace {

using namespace testing_support;

class InstallFlow : public PublishedProduct {
protected:
    void SetUp() override {
        PublishedProduct::SetUp();
        write_sources();
    }
    void write_sources() {
        write_file(source_ / "Applications/Demo/Demo.exe", random_bytes(300'000, 1), true);
        write_file(source_ / "Applications/Demo/data/a.bin", random_bytes(200'000, 2));
        write_file(source_ / "VST3/Demo.vst3/Contents/x86_64-win/Demo.vst3",
                   random_bytes(150'000, 3));
        write_file(source_ / "Support/Demo/readme.TXT", "read me\n");
    }

    // The next build's application: one block differs, the rest is the installed one's chunks.
    void change_one_block_of_the_application() {
        std::string exe = random_bytes(300'000, 1);
        exe.replace(70'000, 10, "0123456789");
        write_file(source_ / "Applications/Demo/Demo.exe", exe, true);
    }

    // The chunk ids of a manifest, each once.
    static std::set<std::string> chunk_ids(const model::Manifest& manifest) {
        std::set<std::string> ids;
        for (const auto& f : manifest.files)
            for (const auto& c : f.chunks) ids.insert(c.id);
        return ids;
    }
    static std::uint64_t chunk_bytes(const model::Manifest& manifest,
                                     const std::set<std::string>& ids) {
        std::map<std::string, std::uint32_t> sizes;
        for (const auto& f : manifest.files)
            for (const auto& c : f.chunks) sizes[c.id] = c.size;
        std::uint64_t total = 0;
        for (const auto& id : ids) total += sizes.at(id);
        return total;
    }
};

TEST_F(InstallFlow, FreshInstallPlacesTheBuildAndCleansUp) {
    model::Install v1 = publish();
    auto reporter = std::make_shared<CountingReporter>();
    Trash trash(data_dir() / "trash");
    auto outcome = install(v1, {.reporter = reporter, .trash = &trash});
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;

    EXPECT_EQ(installed(), expected_tree(v1.manifest));
    EXPECT_EQ(outcome->bytes_downloaded, chunk_bytes(v1.manifest, chunk_ids(v1.manifest)));
    EXPECT_EQ(outcome->bytes_needed, outcome->bytes_downloaded);
    EXPECT_EQ(outcome->files_written, v1.manifest.files.size());
    EXPECT_EQ(served_bytes() > 0, true);
    using P = model::JobPhase;
    EXPECT_EQ(reporter->phases,
              (std::vector<P>{P::preparing, P::verifying, P::downloading, P::installing}));

    // Executables can be started after an install; other files are plain.
    struct stat st {};
    ASSERT_EQ(::stat((install_root_ / "Applications/Demo/Demo.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((install_root_ / "Applications/Demo/data/a.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    EXPECT_EQ(read_stored_manifest(product_dir()), v1.manifest);
    EXPECT_FALSE(fs::exists(product_dir() / "cache"));
    EXPECT_FALSE(fs::exists(product_dir() / "staging"));
    EXPECT_FALSE(fs::exists(product_dir() / "windows.json"));  // no layout in this release
    trash.wait_until_emptied();
    EXPECT_TRUE(fs::is_empty(data_dir() / "trash"));
}

// The product's folder holds its intent and its records: made on its first install, it and the
// products folder are flushed into their parents, so that a power cut that keeps installed.json
// keeps them too.
TEST_F(InstallFlow, TheFoldersMadeForAProductAreFlushedIntoTheirParents) {
    const model::Install v1 = publish();
    ASSERT_FALSE(fs::exists(data_dir() / "products"));
    test_support::start_sync_journal();
    auto outcome = install(v1);
    ASSERT_TRUE(outcome) << outcome.error().message;
    const auto journal = test_support::sync_journal();
    EXPECT_TRUE(test_support::made_durably(journal, data_dir() / "products"));
    EXPECT_TRUE(test_support::made_durably(journal, product_dir()));
    EXPECT_TRUE(test_support::published_durably(journal, product_dir() / "manifest.json"));
}

TEST_F(InstallFlow, UpdateDownloadsOnlyTheChangedChunks) {
    model::Install v1 = publish();
    {
        auto r = install(v1);
        ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
    }

    // One block of the application changes, a file goes, one comes, one changes letter case,
    // and a file becomes a folder.
    change_one_block_of_the_application();
    fs::remove(source_ / "VST3/Demo.vst3/Contents/x86_64-win/Demo.vst3");
    write_file(source_ / "CLAP/Demo.clap", random_bytes(90'000, 4));
    fs::rename(source_ / "Support/Demo/readme.TXT", source_ / "Support/Demo/README.txt");
    fs::remove(source_ / "Applications/Demo/data/a.bin");
    write_file(source_ / "Applications/Demo/data", random_bytes(200'000, 2));
    model::Install v2 = publish("1.1.0");

    std::set<std::string> fresh;
    std::set<std::string> old = chunk_ids(v1.manifest);
    for (const auto& id : chunk_ids(v2.manifest))
        if (!old.contains(id))
            fresh.insert(id);
    ASSERT_FALSE(fresh.empty());

    forget_served();
    auto outcome = install(v2);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    EXPECT_EQ(installed(), expected_tree(v2.manifest));
    EXPECT_EQ(outcome->bytes_downloaded, chunk_bytes(v2.manifest, fresh));
    std::set<std::string> requested;
    for (const auto& [id, count] : served()) requested.insert(id);
    EXPECT_EQ(requested, fresh);
    EXPECT_EQ(served_bytes() > 0, true);
    EXPECT_FALSE(fs::exists(install_root_ / "VST3/Demo.vst3"));  // pruned
}

TEST_F(InstallFlow, WhateverAnEarlierAttemptLeftInStagingIsClearedOutOfTheWay) {
    model::Install v1 = publish();
    const fs::path staging = product_dir() / "staging";
    write_file(staging / "VST3/Demo.vst3", "a file where a folder belongs");
    write_file(staging / "Support/Demo/readme.TXT/old", "a folder where the file belongs");
    const fs::path elsewhere = root_ / "elsewhere";
    write_file(elsewhere / "keep", "not the launcher's");
    fs::create_directories(staging / "Applications");
    fs::create_directory_symlink(elsewhere, staging / "Applications/Demo");
    fs::create_symlink(elsewhere / "keep", staging / "Applications/x");

    auto outcome = install(v1);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    EXPECT_EQ(installed(), expected_tree(v1.manifest));
    // A link in staging is replaced, never followed.
    EXPECT_EQ(tree_hashes(elsewhere).size(), 1u);
    EXPECT_EQ(tree_hashes(elsewhere)["keep"], blake3_hex(as_bytes("not the launcher's")));
}

TEST_F(InstallFlow, PauseKeepsTheCacheAndResumeFetchesNothingTwice) {
    for (int i = 0; i < 12; ++i)
        write_file(source_ / ("VST3/Demo.vst3/Contents/r" + std::to_string(i)),
                   random_bytes(70'000, 10 + i));
    model::Install v1 = publish();

    // Pause once a few chunks have reached the cache (progress moves as their bytes arrive, so
    // the cache is what tells). Answers still on their way then are not counted as served: only
    // what the resumed run fetches is.
    struct PauseAfterThreeChunks : CountingReporter {
        explicit PauseAfterThreeChunks(fs::path dir) : cache(std::move(dir)) {}
        void progress(std::uint64_t) override {
            std::error_code ec;
            int stored = 0;
            for (const auto& item : fs::directory_iterator(cache, ec))
                stored += item.path().extension() != ".part";
            if (stored >= 3)
                pause.request_stop();
        }
        fs::path cache;
        std::stop_source pause;
    };
    auto reporter = std::make_shared<PauseAfterThreeChunks>(product_dir() / "cache");
    auto client = http::HttpClient::create(http::HttpClientOptions{kUncounted, {}});
    http::HttpChunkFetcher uncounted(*client);
    auto paused = install(
        v1, {.stop = reporter->pause.get_token(), .fetcher = &uncounted, .reporter = reporter});
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), (Error{"cancelled", "paused"}));

    std::set<std::string> cached;
    for (const auto& item : fs::directory_iterator(product_dir() / "cache"))
        if (item.path().extension() != ".part")
            cached.insert(item.path().filename().string());
    ASSERT_FALSE(cached.empty());
    EXPECT_FALSE(fs::exists(product_dir() / "manifest.json"));

    // A torn cache file is fetched again instead of failing every attempt.
    std::string torn_id = *cached.begin();
    fs::resize_file(product_dir() / "cache" / torn_id, 10);

    auto resumed = install(v1);
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ(installed(), expected_tree(v1.manifest));
    for (const auto& [id, count] : served()) {
        EXPECT_EQ(count, 1) << id;
        EXPECT_TRUE(!cached.contains(id) || id == torn_id) << id << " was fetched twice";
    }
    EXPECT_EQ(served().count(torn_id), 1u);
}

TEST_F(InstallFlow, AChunkDamagedInTheCacheIsFetchedOnceForAllFilesThatShareIt) {
    // Eight copies of one file: staged several at once, all need the same chunks.
    const std::string shared = random_bytes(120'000, 30);
    for (int i = 0; i < 8; ++i)
        write_file(source_ / ("CLAP/Copy" + std::to_string(i) + ".clap"), shared);
    model::Install v1 = publish();
    std::set<std::string> ids;
    for (const auto& f : v1.manifest.files)
        if (f.path.starts_with("CLAP/"))
            for (const auto& c : f.chunks) ids.insert(c.id);
    ASSERT_FALSE(ids.empty());
    // A cache file of the right name whose content is wrong: the plan counts it as cached, so
    // only staging finds it out.
    fs::create_directories(product_dir() / "cache");
    const std::string damaged = *ids.begin();
    write_file(product_dir() / "cache" / damaged, "not the chunk");

    auto outcome = install(v1);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    EXPECT_EQ(installed(), expected_tree(v1.manifest));
    EXPECT_EQ(served().count(damaged) ? served().at(damaged) : 0, 1);
}

TEST_F(InstallFlow, RepairRewritesOnlyTheDamagedFiles) {
    model::Install v1 = publish();
    {
        auto r = install(v1);
        ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
    }

    // A same-length edit and a missing file.
    fs::path exe = install_root_ / "Applications/Demo/Demo.exe";
    {
        std::fstream f(exe, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        f << "damage";
    }
    fs::remove(install_root_ / "Support/Demo/readme.TXT");
    struct stat before {};
    ::stat((install_root_ / "Applications/Demo/data/a.bin").c_str(), &before);

    CountingReporter reporter;
    auto damaged = verify_installed_files(locations(), product_dir(), reporter, {});
    ASSERT_TRUE(damaged);
    EXPECT_EQ(*damaged,
              (std::set<std::string>{"Applications/Demo/Demo.exe", "Support/Demo/readme.TXT"}));

    auto outcome = install(v1, {.repair = *damaged});
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    EXPECT_EQ(outcome->files_written, 2u);
    EXPECT_EQ(installed(), expected_tree(v1.manifest));
    struct stat after {};
    ::stat((install_root_ / "Applications/Demo/data/a.bin").c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);  // untouched
    auto again = verify_installed_files(locations(), product_dir(), reporter, {});
    EXPECT_TRUE(again && again->empty());
}

TEST_F(InstallFlow, AChangedInstalledFileIsNotTrustedAsAChunkSource) {
    model::Install v1 = publish();
    {
        auto r = install(v1);
        ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
    }
    // The user edits an installed file without changing its length; the next build adds a
    // copy of that file's original content, whose chunks the edited file seems to provide.
    {
        std::fstream f(install_root_ / "Applications/Demo/data/a.bin",
                       std::ios::in | std::ios::out | std::ios::binary);
        f << "edited";
    }
    write_file(source_ / "Applications/Demo/data/copy.bin", random_bytes(200'000, 2));
    model::Install v2 = publish("1.1.0");
    auto outcome = install(v2);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    auto tree = installed();
    EXPECT_EQ(tree["Applications/Demo/data/copy.bin"],
              expected_tree(v2.manifest)["Applications/Demo/data/copy.bin"]);
    EXPECT_GT(outcome->bytes_downloaded, 0u);
}

// A FIFO planted in the cache under a chunk's name, or put in place of an installed file whose
// chunks the update takes, is never waited on: the chunk is fetched again.
TEST_F(InstallFlow, AFifoInTheCacheOrTheInstallFolderIsFetchedAroundNotWaitedOn) {
    model::Install v1 = publish();
    {
        auto r = install(v1);
        ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
    }
    change_one_block_of_the_application();
    write_file(source_ / "Support/Demo/new.bin", random_bytes(90'000, 5));
    model::Install v2 = publish("1.1.0");
    const model::FileEntry* added = find_file_entry(v2.manifest, "Support/Demo/new.bin");
    ASSERT_NE(added, nullptr);
    const std::string planted_id = added->chunks.front().id;
    test_support::Fifo in_cache(product_dir() / "cache" / planted_id);

    // Once the update has planned and starts fetching, the application it takes unchanged
    // chunks from turns into a FIFO.
    const fs::path exe_path = install_root_ / "Applications/Demo/Demo.exe";
    std::optional<test_support::Fifo> in_place;
    std::mutex swap;
    server_->http().set_post_routing_handler([&](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(swap);
        if (!req.path.starts_with("/chunks/") || in_place)
            return;
        fs::remove(exe_path);
        in_place.emplace(exe_path);
    });
    auto outcome = std::async(std::launch::async, [&] { return install(v2); });
    bool waited = false;
    while (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        waited = true;  // let the stuck reader go, so the test fails instead of hanging
        in_cache.release();
        std::lock_guard lock(swap);
        if (in_place)
            in_place->release();
    }
    EXPECT_FALSE(waited) << "the update waited on a FIFO";
    auto r = outcome.get();
    server_->http().set_post_routing_handler([](const httplib::Request&, httplib::Response&) {});
    ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
    EXPECT_TRUE(in_place.has_value());
    EXPECT_EQ(installed(), expected_tree(v2.manifest));
    EXPECT_EQ(served().count(planted_id), 1u);
}

TEST_F(InstallFlow, NotEnoughSpaceStopsBeforeAnyDownload) {
    model::Install v1 = publish();
    auto outcome = install(v1, {.free_space = [](const fs::path&) {
                               return platform::VolumeSpace{1, 1'000};
                           }});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "disk_full");
    // Three copies of 650,008 bytes (chunks, staged, placed) less the 1,000 available.
    EXPECT_EQ(outcome.error().message,
              "Not enough space in " + product_dir().string() + ": needs 2.0 MB more");
    EXPECT_TRUE(served().empty());
    EXPECT_TRUE(installed().empty());
}

// The applier under the install-root override, with a helper that takes at most `most`
// operations in one plan file of at most `most_bytes` (the real one takes 500,000 in 256 MiB)
// and refuses a larger plan whole.
class SmallPlans final : public Applier {
public:
    SmallPlans(std::shared_ptr<const Applier> inner, std::size_t most,
               std::uint64_t most_bytes = helper::max_plan_file_size)
        : inner_(std::move(inner)), most_(most), most_bytes_(most_bytes) {}
    Result<helper::Report> apply(const Plan& plan, std::string_view label, std::stop_token stop,
                                 ProgressReporter* = nullptr) const override {
        std::string text;
        helper::serialize_helper_plan(plan, text);
        if (plan.ops.size() > most_ || text.size() > most_bytes_) {
            helper::Report refused;
            refused.error = "the plan is larger than the helper takes";
            return refused;
        }
        return inner_->apply(plan, label, std::move(stop));
    }
    RunLimits run_limits() const override { return {most_, most_bytes_, 1}; }

private:
    std::shared_ptr<const Applier> inner_;
    std::size_t most_;
    std::uint64_t most_bytes_;
};

// A build the helper would refuse is refused before any chunk is fetched, and leaves no staged
// copy and no intent that would stand in the way of the next, good build.
TEST_F(InstallFlow, ABuildTheHelperWouldRefuseIsRefusedBeforeAnythingIsFetched) {
    write_file(source_ / "CLAP/Demo.clap/ab", "plug-in");
    const model::Install good = publish();
    const fs::path products = data_dir() / "products";
    struct Case {
        const char* what;
        model::Install answer;
        RunOptions run;
        std::string code;
        ::testing::Matcher<const std::string&> message;
    };
    model::Install line_feed = good;
    for (auto& file : line_feed.manifest.files)
        if (file.path == "CLAP/Demo.clap/ab")
            file.path = "CLAP/Demo.clap/a\nb";
    // The longest path of the build is its VST3 file's: a staged copy's path has the staging
    // folder, a slash and that.
    const std::string deep = products.string() + "/" + std::string(200, 'd');
    const std::size_t staged_rest =
        std::string_view("/staging/VST3/Demo.vst3/Contents/x86_64-win/Demo.vst3").size();
    std::string too_deep = deep;
    while (too_deep.size() + staged_rest <= helper::max_source_length)
        too_deep += "/" + std::string(200, 'd');
    // A staged copy's path of exactly 4,096 bytes: Linux's limit counts the closing NUL, so no
    // file opens there.
    std::string deep_to_the_byte = deep;
    while (4096 - staged_rest - deep_to_the_byte.size() > 202)
        deep_to_the_byte += "/" + std::string(200, 'd');
    deep_to_the_byte += "/" + std::string(4096 - staged_rest - deep_to_the_byte.size() - 1, 'd');
    // A file, and a folder of the same name holding another file: no disk holds both.
    model::Install file_and_folder = good;
    {
        model::FileEntry inside = file_and_folder.manifest.files.front();
        for (const auto& file : good.manifest.files)
            if (file.path == "Support/Demo/readme.TXT")
                inside.path = file.path + "/y";
        file_and_folder.manifest.files.push_back(inside);
    }
    const Case cases[] = {
        // Linux file names may hold a line feed; the helper takes none.
        {"a line feed in a file name",
         line_feed,
         {},
         "bad_build",
         "unsafe path in build: CLAP/Demo.clap/a\nb"},
        {"more files than one plan holds",
         good,
         {.applier =
              std::make_shared<SmallPlans>(make_applier(locations(), data_dir() / "helper"), 4)},
         "bad_build",
         "Demo has more files than Loomtide can install at once: 5 operations, at most 4"},
        // The real plan file takes 256 MiB: a build of many files with very long paths.
        {"a larger plan file than the helper reads",
         good,
         {.applier = std::make_shared<SmallPlans>(make_applier(locations(), data_dir() / "helper"),
                                                  4'000, 900)},
         "bad_build",
         ::testing::AllOf(::testing::StartsWith("Demo has more files than Loomtide can install at "
                                                "once: their paths take up to "),
                          ::testing::EndsWith(" in the installer helper's plan, at most 900 B"))},
        {"a data folder with a tab in its path",
         good,
         {.product_dir = products / "a\tb" / "demo"},
         "io",
         (products / "a\tb/demo/staging").string() + " holds a control character"},
        {"a data folder whose path isn't UTF-8",
         good,
         {.product_dir = products / "a\xff" / "demo"},
         "io",
         (products / "a\xef\xbf\xbd/demo/staging").string() + " isn't valid UTF-8"},
        {"a data folder too deep for the staged copies' paths",
         good,
         {.product_dir = too_deep},
         "io",
         too_deep + "/staging is too deep a folder for the files of Demo (their staged copies' "
                    "paths would be longer than 4095 bytes)"},
        {"a staged copy's path of exactly 4,096 bytes",
         good,
         {.product_dir = deep_to_the_byte},
         "io",
         deep_to_the_byte + "/staging is too deep a folder for the files of Demo (their staged "
                            "copies' paths would be longer than 4095 bytes)"},
        {"a file and a folder of the same name",
         file_and_folder,
         {},
         "bad_build",
         "invalid manifest: Support/Demo/readme.TXT is both a file and the folder of "
         "Support/Demo/readme.TXT/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = c.run.product_dir.value_or(product_dir());
        auto refused = install(c.answer, c.run);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, c.code);
        EXPECT_THAT(refused.error().message, c.message);
        EXPECT_TRUE(served().empty());
        EXPECT_FALSE(fs::exists(dir / "staging"));
        EXPECT_FALSE(fs::exists(dir / pending_file_name));
        EXPECT_TRUE(installed().empty());
    }

    auto outcome = install(good);
    ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
    EXPECT_EQ(installed(), expected_tree(good.manifest));
    EXPECT_FALSE(fs::exists(product_dir() / pending_file_name));
}

TEST_F(InstallFlow, AnApplicationMovingToAnotherBaseMustBeUninstalledFirst) {
    model::WindowsInstall per_user = test_support::demo_machine_layout();
    per_user.app_dir->base = model::AppDirBase::local_app_data_programs;
    model::WindowsInstall elsewhere = per_user;
    elsewhere.app_dir->folder = "Demo 2";
    model::WindowsInstall machine = test_support::demo_machine_layout();
    model::WindowsInstall no_app_dir = machine;
    no_app_dir.app_dir.reset();
    layout_ = per_user;
    ASSERT_TRUE(install(publish()));

    const auto real_road = install_locations_for(
        make_install_locations(std::nullopt, helper::testing_support::folders_below(root_ / "m")),
        std::nullopt, std::nullopt);
    struct Case {
        const char* name;
        std::optional<model::WindowsInstall> layout;
        bool override_root;
        std::string code;
    };
    const Case cases[] = {
        {"to Program Files", machine, false, "layout_changed"},
        {"to no application folder", no_app_dir, false, "layout_changed"},
        {"to no layout", std::nullopt, false, "layout_changed"},
        {"another folder of the same base", elsewhere, false, "cancelled"},
        {"anywhere under the install-root override", machine, true, "cancelled"},
    };
    // "cancelled": the check was passed, and the job paused once the installed files were
    // looked at.
    class PauseWhenVerifying final : public ProgressReporter {
    public:
        void phase(model::JobPhase phase, std::uint64_t) override {
            if (phase == model::JobPhase::verifying)
                pause.request_stop();
        }
        void progress(std::uint64_t) override {}
        std::stop_source pause;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layout_ = c.layout;
        model::Install next = publish("2.0.0");
        InstallLocations where = c.override_root
                                     ? locations()
                                     : install_locations_for(real_road, c.layout, std::nullopt);
        auto reporter = std::make_shared<PauseWhenVerifying>();
        InstallRequest request{.product_dir = product_dir(),
                               .reporter = reporter,
                               .fetcher = fetcher_,
                               .answer = next,
                               .targets = {std::begin(all_targets), std::end(all_targets)},
                               .locations = where,
                               .applier = make_applier(where, data_dir() / "helper"),
                               .stop = reporter->pause.get_token(),
                               .retry_base = std::chrono::milliseconds(1)};
        auto outcome = install_build(request);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, c.code) << outcome.error().message;
        if (c.code == "layout_changed") {
            EXPECT_EQ(outcome.error().message,
                      "This channel of Demo installs to a different place on Windows. Uninstall "
                      "Demo first, then install it again.");
        }
    }
}

TEST_F(InstallFlow, ACorruptChunkFailsWithoutRetry) {
    model::Install v1 = publish();
    const std::string id = v1.manifest.files[0].chunks[0].id;
    write_file(root_ / "serve" / "chunks" / id, "not a sealed frame");
    auto outcome = install(v1);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "corrupt");
    EXPECT_EQ(served()[id], 1);
    EXPECT_FALSE(fs::exists(product_dir() / "manifest.json"));
}

// Whoever may write the entries' folder could plant anything at an entry's name: it gives no
// version, at once.
TEST_F(InstallFlow, AnEntryThatIsNotAFileGivesNoVersion) {
    const model::WindowsInstall layout = test_support::demo_machine_layout();
    const fs::path entry = install_root_ / "Registry/HKLM/FernhollowDemo.json";
    {
        test_support::Fifo fifo(entry);
        auto reading = std::async(std::launch::async,
                                  [&] { return installed_display_version(locations(), layout); });
        if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            fifo.release();
            FAIL() << "the entry's reader waited on a FIFO";
        }
        EXPECT_EQ(reading.get(), std::nullopt);
    }
    fs::remove(entry);
    fs::create_symlink("/dev/zero", entry);
    EXPECT_EQ(installed_display_version(locations(), layout), std::nullopt);
}

TEST_F(InstallFlow, LayoutShortcutsAndEntryComeAndGoWithTheProduct) {
    model::WindowsInstall layout = test_support::demo_machine_layout();
    layout.preserve = {"Support/*/*.ini"};
    layout_ = layout;
    write_file(source_ / "Support/Demo/user.ini", "defaults");
    // An uninstaller an earlier installer left behind.
    write_file(install_root_ / "Applications/Demo/Uninstall.exe", "old uninstaller");

    model::Install v1 = publish();
    {
        auto r = install(v1);
        ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
    }
    EXPECT_FALSE(fs::exists(install_root_ / "Applications/Demo/Uninstall.exe"));
    auto applied = read_applied(product_dir());
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->version, "1.0.0");
    EXPECT_EQ(installed_display_version(locations(), layout), "1.0.0");
    const fs::path entry = install_root_ / "Registry/HKLM/FernhollowDemo.json";
    EXPECT_TRUE(fs::exists(entry));
    auto shortcuts = tree_hashes(install_root_ / "Shortcuts");
    EXPECT_EQ(shortcuts.size(), 1u);

    // The user's settings survive an update and the uninstall.
    write_file(install_root_ / "Support/Demo/user.ini", "mine");
    {
        auto r = install(v1);
        ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
    }
    EXPECT_EQ(installed()["Support/Demo/user.ini"], blake3_hex(as_bytes(std::string("mine"))));

    ASSERT_TRUE(uninstall());
    EXPECT_EQ(installed().size(), 1u);  // the preserved file alone
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(tree_hashes(install_root_ / "Shortcuts").empty());
    EXPECT_FALSE(fs::exists(product_dir()));
}

TEST_F(InstallFlow, TheBuildsOwnUninstallerIsNeverTakenForALegacyOne) {
    model::WindowsInstall layout;
    layout.app_dir = model::WindowsAppDir{model::AppDirBase::program_files, "Demo"};
    layout.instdir = "Applications/Demo";
    layout.uninstall_entry =
        model::WindowsUninstallEntry{model::RegistryHive::hklm, "FernhollowDemo", "Demo", "F"};
    layout_ = layout;
    // Windows names ignore case: the build's "UNINSTALL.exe" is the file already there.
    write_file(source_ / "Applications/Demo/UNINSTALL.exe", "new uninstaller");
    write_file(install_root_ / "Applications/Demo/Uninstall.exe", "old uninstaller");
    model::Install v1 = publish();
    auto outcome = install(v1);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->files_removed, 0u);
    EXPECT_TRUE(fs::exists(install_root_ / "Applications/Demo/Uninstall.exe"));
}

TEST_F(InstallFlow, UninstallLeavesNothing) {
    model::Install v1 = publish();
    {
        auto r = install(v1);
        ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
    }
    ASSERT_TRUE(uninstall());
    EXPECT_TRUE(installed().empty());
    for (auto target : all_targets) {
        fs::path folder = install_root_ / target_name(target);
        EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder)) << folder;
    }
    EXPECT_FALSE(fs::exists(product_dir()));
}

// What is on disk is known only from the manifest: with it torn, the uninstall removes nothing,
// not even the shortcuts and entry, and the records stay for a verify to mend.
TEST_F(InstallFlow, RecordsWithoutAReadableManifestAreKeptWithEverythingTheyName) {
    model::WindowsInstall layout;
    layout.app_dir = model::WindowsAppDir{model::AppDirBase::program_files, "Demo"};
    layout.instdir = "Applications/Demo";
    layout.shortcuts = {{"Demo", "Demo.exe", model::ShortcutLocation::desktop, std::nullopt, true}};
    layout.uninstall_entry =
        model::WindowsUninstallEntry{model::RegistryHive::hkcu, "FernhollowDemo", "Demo", "F"};
    layout_ = layout;
    model::Install v1 = publish();
    {
        auto r = install(v1);
        ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
    }
    ASSERT_FALSE(tree_hashes(install_root_ / "Shortcuts").empty());

    write_file(product_dir() / "manifest.json", "{\"format\":1,\"files\":[");  // torn
    const auto shortcuts = tree_hashes(install_root_ / "Shortcuts");
    const auto records = tree_hashes(product_dir());
    auto refused = uninstall();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "records_unreadable");
    EXPECT_EQ(tree_hashes(install_root_ / "Shortcuts"), shortcuts);
    EXPECT_TRUE(fs::exists(install_root_ / "Registry/HKCU/FernhollowDemo.json"));
    EXPECT_EQ(tree_hashes(product_dir()), records);
}

// A product folder with no records (a power cut took them): nothing says what is installed, so
// the uninstall refuses rather than answer one that removed nothing.
TEST_F(InstallFlow, VerifyAndUninstallWithoutRecords) {
    CountingReporter reporter;
    fs::create_directories(product_dir());
    auto damaged = verify_installed_files(locations(), product_dir(), reporter, {});
    ASSERT_TRUE(damaged);
    EXPECT_TRUE(damaged->empty());
    auto refused = uninstall();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "records_missing");
    EXPECT_TRUE(fs::exists(product_dir()));
}

// Kill points for the crash test: each ends the process with SIGKILL at one moment.
class KillingFetcher : public ChunkFetcher {
public:
    KillingFetcher(const ChunkFetcher& real, int after, fs::path cache)
        : real_(real), left_(after), cache_(std::move(cache)) {}
    Result<FetchedBody> get(const std::string& url, std::size_t max_body,
                            std::chrono::milliseconds stall, std::stop_token stop,
                            std::string buffer) const override {
        auto body = real_.get(url, max_body, stall, stop, std::move(buffer));
        if (--left_ <= 0) {
            // Die once an earlier chunk has reached the cache (on a loaded machine the first
            // bodies may still be on their way to it); other downloads may be half written.
            for (int i = 0; i < 3000 && !has_cached_chunk(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::raise(SIGKILL);
        }
        return body;
    }
    Error status_error(int status) const override { return real_.status_error(status); }

private:
    bool has_cached_chunk() const {
        std::error_code ec;
        for (fs::directory_iterator it(cache_, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() != ".part")
                return true;
        return false;
    }

    const ChunkFetcher& real_;
    mutable std::atomic<int> left_;
    fs::path cache_;
};

class KillingReporter : public ProgressReporter {
public:
    void phase(model::JobPhase phase, std::uint64_t) override {
        staging_ = phase == model::JobPhase::installing;
    }
    void progress(std::uint64_t) override {
        if (staging_)
            ::raise(SIGKILL);  // one file staged, the next not yet
    }

private:
    bool staging_ = false;
};

// Applies half the plan, or all of it, and dies before anything is recorded.
class KillingApplier : public Applier {
public:
    explicit KillingApplier(std::shared_ptr<const Applier> real, bool whole = false)
        : real_(std::move(real)), whole_(whole) {}
    Result<helper::Report> apply(const Plan& plan, std::string_view label, std::stop_token stop,
                                 ProgressReporter* = nullptr) const override {
        std::size_t done = whole_ ? plan.ops.size() : plan.ops.size() / 2;
        (void)real_->apply(Plan{1, {plan.ops.begin(), plan.ops.begin() + done}}, label, stop);
        ::raise(SIGKILL);
        return real_->apply(plan, label, stop);
    }

private:
    std::shared_ptr<const Applier> real_;
    bool whole_;
};

TEST_F(InstallFlow, KilledDuringDownloadStagingOrApplyTheNextRunFinishesTheJob) {
    for (int i = 0; i < 10; ++i)
        write_file(source_ / ("VST3/Demo.vst3/Contents/r" + std::to_string(i)),
                   random_bytes(100'000, 20 + i));
    model::Install v1 = publish();
    enum class Point { download, staging, apply };
    for (Point point : {Point::download, Point::staging, Point::apply}) {
        SCOPED_TRACE(static_cast<int>(point));
        fs::remove_all(install_root_);
        fs::remove_all(data_dir());
        {
            auto r = install(v1);
            ASSERT_TRUE(r) << r.error().message;
        }

        // The next build changes most files, so every phase has work.
        for (int i = 0; i < 10; ++i)
            write_file(source_ / ("VST3/Demo.vst3/Contents/r" + std::to_string(i)),
                       random_bytes(100'000, 40 + i + 10 * static_cast<int>(point)));
        write_file(source_ / "Applications/Demo/Demo.exe",
                   random_bytes(300'000, 60 + static_cast<int>(point)), true);
        model::Install v2 = publish("2.0." + std::to_string(static_cast<int>(point)));

        pid_t child = ::fork();
        if (child == 0) {
            auto client = http::HttpClient::create(http::HttpClientOptions{});
            http::HttpChunkFetcher own(*client);
            KillingFetcher killing(own, 4, product_dir() / "cache");
            RunOptions run;
            run.fetcher =
                point == Point::download ? static_cast<const ChunkFetcher*>(&killing) : &own;
            if (point == Point::staging)
                run.reporter = std::make_shared<KillingReporter>();
            if (point == Point::apply)
                run.applier = std::make_shared<KillingApplier>(
                    make_applier(locations(), data_dir() / "helper"));
            (void)install(v2, run);
            ::_exit(3);  // never reached when the kill point was
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        std::set<std::string> cached;
        if (fs::exists(product_dir() / "cache"))
            for (const auto& item : fs::directory_iterator(product_dir() / "cache"))
                if (item.path().extension() != ".part")
                    cached.insert(item.path().filename().string());
        if (point != Point::apply) {
            EXPECT_FALSE(cached.empty());
        }

        forget_served();
        auto outcome = install(v2);
        ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
        EXPECT_EQ(installed(), expected_tree(v2.manifest));
        EXPECT_EQ(read_stored_manifest(product_dir()), v2.manifest);
        for (const auto& [id, count] : served())
            EXPECT_FALSE(cached.contains(id)) << id << " was downloaded again";
    }
}

}  // namespace
}  // namespace lt::engine

namespace lt::engine {
namespace {

using namespace testing_support;

TEST_F(InstallFlow, AnUpdateKilledHalfWayOrBeforeItsRecordsLeavesNothingUnrecorded) {
    enum class Next { restart_then_update_again, uninstall };
    for (bool whole : {false, true}) {
        for (Next next : {Next::restart_then_update_again, Next::uninstall}) {
            SCOPED_TRACE(testing::Message() << (whole ? "whole plan" : "half the plan") << ", "
                                            << static_cast<int>(next));
            fs::remove_all(install_root_);
            fs::remove_all(data_dir());
            fs::remove_all(source_);
            write_sources();
            ASSERT_TRUE(install(publish()));

            // The next build changes a file, adds one and drops one.
            write_file(source_ / "Applications/Demo/Demo.exe", random_bytes(300'000, 7), true);
            write_file(source_ / "VST3/Demo.vst3/Contents/extra.bin", random_bytes(90'000, 8));
            fs::remove(source_ / "Applications/Demo/data/a.bin");
            model::Install v2 = publish("2.0.0");
            pid_t child = ::fork();
            if (child == 0) {
                RunOptions run;
                run.applier = std::make_shared<KillingApplier>(
                    make_applier(locations(), data_dir() / "helper"), whole);
                (void)install(v2, run);
                ::_exit(3);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << status;

            // At the next start: a plan whose work is all on disk is recorded as done; one that
            // stopped half way stays for the next job.
            auto reconciled = reconcile_product(product_dir(), locations(), {});
            ASSERT_TRUE(reconciled);
            EXPECT_EQ(*reconciled, whole ? Reconciled::installed : Reconciled::still_pending);
            if (whole) {
                EXPECT_EQ(read_stored_manifest(product_dir()), v2.manifest);
                EXPECT_EQ(installed(), expected_tree(v2.manifest));
                EXPECT_FALSE(fs::exists(product_dir() / "staging"));
            }

            if (next == Next::uninstall) {
                auto removed = uninstall();
                ASSERT_TRUE(removed) << removed.error().message;
                EXPECT_TRUE(installed().empty());
                continue;
            }
            // A third build that no longer has the second's new file.
            fs::remove(source_ / "VST3/Demo.vst3/Contents/extra.bin");
            write_file(source_ / "Support/Demo/v3.txt", "three");
            model::Install v3 = publish("3.0.0");
            auto outcome = install(v3);
            ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
            EXPECT_EQ(installed(), expected_tree(v3.manifest));
            EXPECT_FALSE(read_pending(product_dir()));
        }
    }
}

TEST_F(InstallFlow, AnUninstallThatCantRecordItRemovesNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a read-only data folder needs a mount namespace of its own";
    model::Install v1 = publish();
    ASSERT_TRUE(install(v1));
    pid_t child = ::fork();
    if (child == 0) {
        // The data folder turns read-only, as on a full or failing disk.
        const std::string folder = data_dir().string();
        const char* data = folder.c_str();
        bool ready =
            ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount(data, data, nullptr, MS_BIND, nullptr) == 0 &&
            ::mount(nullptr, data, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        if (!ready)
            ::_exit(2);
        auto removed = uninstall();
        ::_exit(removed ? 0
                : removed.error().message.starts_with(
                      "can't record what is about to be uninstalled in " + product_dir().string() +
                      ": ")
                    ? 1
                    : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(installed(), expected_tree(v1.manifest));
    EXPECT_EQ(read_stored_manifest(product_dir()), v1.manifest);
}

TEST_F(InstallFlow, ASharedFileMovesToNewContentOnlyWithEveryRecordThatListsIt) {
    const std::string shared = "Support/Demo/readme.TXT";
    model::Install v1 = publish();
    const model::FileEntry reeds_v1 = *find_file_entry(v1.manifest, shared);
    // Reedbank, another product of this account, lists the same file with the same content.
    const fs::path reedbank = data_dir() / "products" / "reedbank";
    fs::create_directories(reedbank);
    ASSERT_TRUE(write_stored_manifest(reedbank, {v1.manifest.format, {reeds_v1}}));
    auto claims = [&] {
        auto listed = read_stored_manifest(reedbank)->files.at(0);
        return ClaimedFiles{
            {install_root_ / shared,
             {"Reedbank", {listed.hash}, {{reedbank, shared, listed.hash, listed.size}}}}};
    };
    auto error_of = [](const Result<InstallOutcome>& r) {
        return r ? std::string("installed") : r.error().code + ": " + r.error().message;
    };

    // A product that doesn't list the file yet never puts other content there: refused before
    // anything is fetched.
    write_file(source_ / shared, "other reeds");
    model::Install other = publish("2.0.0");
    forget_served();
    EXPECT_EQ(error_of(install(other, {.claimed = claims()})),
              "bad_build: Demo can't install Support/Demo/readme.TXT: "
              "Reedbank has another file there.");
    EXPECT_TRUE(served().empty()) << "refused only after fetching";
    EXPECT_FALSE(fs::exists(install_root_ / shared));

    // With the same content it shares the file; then, listing it, it may move it to new content,
    // and Reedbank's record follows: its verify finds the file intact.
    ASSERT_EQ(error_of(install(v1, {.claimed = claims()})), "installed");
    ASSERT_EQ(error_of(install(other, {.claimed = claims()})), "installed");
    const model::FileEntry reeds_v2 = *find_file_entry(other.manifest, shared);
    EXPECT_EQ(installed()[shared], reeds_v2.hash);
    EXPECT_EQ(read_stored_manifest(reedbank)->files, std::vector<model::FileEntry>{reeds_v2});
    CountingReporter reporter;
    EXPECT_EQ(verify_installed_files(locations(), reedbank, reporter, {}).value(),
              std::set<std::string>());

    // A build without the file leaves it to Reedbank, and so does an uninstall.
    fs::remove(source_ / shared);
    model::Install without = publish("4.0.0");
    ASSERT_EQ(error_of(install(without, {.claimed = claims()})), "installed");
    EXPECT_EQ(installed()[shared], reeds_v2.hash);
    ASSERT_TRUE(uninstall(claims()));
    EXPECT_EQ(installed(), (std::map<std::string, std::string>{{shared, reeds_v2.hash}}));
}

// Reedbank and Marram ship the same reeds; Reedbank's beta build other ones. Each product's
// install and uninstall sees the other as the launcher shows it.
class SharedReeds : public InstallFlow {
protected:
    static constexpr const char* reeds = "Support/Shared/Reeds.bin";
    const std::string stable_reeds = random_bytes(5'000, 40);
    const std::string beta_reeds = random_bytes(5'000, 41);

    // A build of `name` with its own plug-in (`plugin`) and the reeds given.
    model::Install build_of(const std::string& name, const std::string& plugin,
                            const std::string& content, std::string version = "1.0.0") {
        fs::remove_all(source_);
        write_file(source_ / plugin, random_bytes(20'000, static_cast<unsigned>(name.size())));
        write_file(source_ / reeds, content);
        model::Install answer = publish(std::move(version));
        answer.name = name;
        answer.slug = lowercase(name);
        return answer;
    }
    static std::string lowercase(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    fs::path dir_of(const std::string& name) const {
        return data_dir() / "products" / lowercase(name);
    }
    // What the products but `name` claim, as the library indexes them.
    ClaimedFiles claims_but(const std::string& name) const {
        std::vector<OtherProduct> others;
        for (const char* other : {"Marram", "Reedbank", "Sedge"})
            if (other != name && fs::exists(dir_of(other) / manifest_file_name))
                others.push_back({other, dir_of(other), locations()});
        return index_claimed_files(others);
    }
    std::string install_of(const model::Install& answer) {
        auto done = install(
            answer, {.claimed = claims_but(answer.name), .product_dir = dir_of(answer.name)});
        return done ? "installed" : done.error().message;
    }
    // What a verify of `name` finds, as the library's verify job asks it.
    std::set<std::string> verify_of(const std::string& name) {
        CountingReporter reporter;
        std::set<std::string> found =
            verify_installed_files(locations(), dir_of(name), reporter, {}).value();
        std::set<std::string> left =
            followed_content_unlisted(dir_of(name), locations(), [&] { return claims_but(name); });
        found.insert(left.begin(), left.end());
        return found;
    }
    std::string reeds_on_disk() const { return test_support::read_text(install_root_ / reeds); }
    Result<std::vector<std::string>> uninstall_of(const std::string& name) {
        return uninstall_product_files(locations(),
                                       *make_applier(locations(), data_dir() / "helper"),
                                       dir_of(name), name, {}, claims_but(name));
    }
    // `a` and `b` installed, then `mover` (a build of one of them with other reeds), which is
    // uninstalled: the reeds it moved stay for the other.
    void moved_by_a_product_since_gone(const model::Install& a, const model::Install& b,
                                       const model::Install& mover) {
        ASSERT_EQ(install_of(a), "installed");
        ASSERT_EQ(install_of(b), "installed");
        ASSERT_EQ(install_of(mover), "installed");
        ASSERT_TRUE(uninstall_of(mover.name));
        ASSERT_EQ(reeds_on_disk(), beta_reeds);
    }
    std::string reeds_hash_of(const std::string& name) const {
        return find_file_entry(*read_stored_manifest(dir_of(name)), reeds)->hash;
    }
};

// Reedbank's beta moved the reeds, Marram's record following; Reedbank uninstalled left them.
// Reedbank's stable build may put Marram's own reeds back, and Marram's record follows back:
// no product ends with another build's content taken as its own. Content that no product
// there ships stays refused.
TEST_F(SharedReeds, APutBackOfWhatTheOtherProductsBuildShipsIsNoOtherContent) {
    const model::Install reedbank = build_of("Reedbank", "VST3/Reedbank.vst3", stable_reeds);
    const model::Install marram = build_of("Marram", "CLAP/Marram.clap", stable_reeds);
    const model::Install reedbank_beta =
        build_of("Reedbank", "VST3/Reedbank.vst3", beta_reeds, "1.1.0");
    const model::Install sedge = build_of("Sedge", "VST3/Sedge.vst3", random_bytes(5'000, 42));
    const model::Install stable_sedge = build_of("Sedge", "VST3/Sedge.vst3", stable_reeds);
    const std::string stable_hash = find_file_entry(marram.manifest, reeds)->hash;
    const std::string beta_hash = find_file_entry(reedbank_beta.manifest, reeds)->hash;
    auto refusal = [](const char* who) {
        return fmt::format(
            "{} can't install Support/Shared/Reeds.bin: Marram has another file "
            "there.",
            who);
    };

    ASSERT_EQ(install_of(reedbank), "installed");
    ASSERT_EQ(install_of(marram), "installed");
    ASSERT_EQ(install_of(reedbank_beta), "installed");
    EXPECT_EQ(reeds_on_disk(), beta_reeds);
    EXPECT_EQ(reeds_hash_of("Marram"), beta_hash);
    // While Reedbank's beta lists the new reeds they stand for Marram too; a build of the old
    // ones would move Reedbank's.
    EXPECT_EQ(verify_of("Marram"), std::set<std::string>());
    EXPECT_EQ(install_of(stable_sedge), refusal("Sedge"));

    auto uninstalled = uninstall_of("Reedbank");
    ASSERT_TRUE(uninstalled) << uninstalled.error().message;
    EXPECT_EQ(reeds_on_disk(), beta_reeds);
    // No product lists the beta reeds now: they are no build's of Marram.
    EXPECT_EQ(verify_of("Marram"), std::set<std::string>{reeds});
    EXPECT_EQ(install_of(sedge), refusal("Sedge"));
    EXPECT_EQ(reeds_on_disk(), beta_reeds);

    ASSERT_EQ(install_of(reedbank), "installed");
    EXPECT_EQ(reeds_on_disk(), stable_reeds);
    EXPECT_EQ(read_stored_manifest(dir_of("Marram")), marram.manifest);
    EXPECT_FALSE(fs::exists(dir_of("Marram") / followed_file_name));
    EXPECT_EQ(verify_of("Marram"), std::set<std::string>());
    EXPECT_EQ(verify_of("Reedbank"), std::set<std::string>());
    EXPECT_EQ(reeds_hash_of("Reedbank"), stable_hash);
}

// The mirror: Marram's beta moved the reeds Reedbank (stable) lists, and went. Reedbank's
// verify finds them damaged, and its repair puts back its own.
TEST_F(SharedReeds, ARecordLeftFollowingContentNoProductListsIsRepairedToItsBuild) {
    const model::Install reedbank = build_of("Reedbank", "VST3/Reedbank.vst3", stable_reeds);
    const model::Install marram = build_of("Marram", "CLAP/Marram.clap", stable_reeds);
    const model::Install marram_beta = build_of("Marram", "CLAP/Marram.clap", beta_reeds, "1.1.0");
    moved_by_a_product_since_gone(reedbank, marram, marram_beta);

    const std::set<std::string> found = verify_of("Reedbank");
    ASSERT_EQ(found, std::set<std::string>{reeds});
    auto repaired = install(
        reedbank,
        {.repair = found, .claimed = claims_but("Reedbank"), .product_dir = dir_of("Reedbank")});
    ASSERT_TRUE(repaired) << repaired.error().message;
    EXPECT_EQ(reeds_on_disk(), stable_reeds);
    EXPECT_EQ(read_stored_manifest(dir_of("Reedbank")), reedbank.manifest);
    EXPECT_EQ(verify_of("Reedbank"), std::set<std::string>());
}

TEST_F(InstallFlow, VerifyTakesAMachineWideFileAnotherAccountMovedToTheChannelsBuild) {
    const std::string moved = "Support/Demo/readme.TXT";
    const std::string own = "Applications/Demo/data/a.bin";
    ASSERT_TRUE(install(publish()));
    // The channel's next build changes both files; another account's update of the product put
    // the shared file's new content in place, and this account's own file changed as well.
    write_file(source_ / moved, "new readme");
    write_file(source_ / own, "new data");
    const model::Install v2 = publish("2.0.0");
    write_file(install_root_ / moved, "new readme");
    write_file(install_root_ / own, "new data");
    auto machine_wide = [](std::string_view path) { return !path.starts_with("Applications/"); };

    CountingReporter reporter;
    auto found = verify_installed_files(locations(), product_dir(), reporter, {});
    ASSERT_EQ(found.value(), (std::set<std::string>{moved, own}));
    auto still =
        accept_moved_content(product_dir(), *found, locations(), v2.manifest, machine_wide);
    // Only a machine-wide file is another account's to move: the account's own one is damaged.
    EXPECT_EQ(still.value(), std::set<std::string>{own});
    EXPECT_EQ(*find_file_entry(*read_stored_manifest(product_dir()), moved),
              *find_file_entry(v2.manifest, moved));
    EXPECT_EQ(verify_installed_files(locations(), product_dir(), reporter, {}).value(),
              std::set<std::string>{own});
    // Content that no build has is damage, machine-wide or not.
    write_file(install_root_ / moved, "scribbled");
    EXPECT_EQ(accept_moved_content(product_dir(), {moved}, locations(), v2.manifest, machine_wide)
                  .value(),
              std::set<std::string>{moved});
}

TEST_F(InstallFlow, VerifyTellsTheMachineWideFilesThatHoldAnotherChannelsBuild) {
    const std::string shared = "Support/Demo/readme.TXT";
    const std::string own = "Applications/Demo/data/a.bin";
    ASSERT_TRUE(install(publish()));
    // The other channel's build changes both files; another account's install of it put them
    // in place once this account's claims had let go.
    write_file(source_ / shared, "other channel's readme");
    write_file(source_ / own, "other channel's data");
    const model::Install other = publish("2.0.0-beta.1");
    write_file(install_root_ / shared, "other channel's readme");
    write_file(install_root_ / own, "other channel's data");
    auto machine_wide = [](std::string_view path) { return !path.starts_with("Applications/"); };

    CountingReporter reporter;
    auto found = verify_installed_files(locations(), product_dir(), reporter, {});
    ASSERT_EQ(found.value(), (std::set<std::string>{shared, own}));
    // Only a machine-wide file is another account's install: the account's own one is damage.
    EXPECT_EQ(held_as_in_build(*found, locations(), other.manifest, machine_wide).value(),
              std::vector<std::string>{shared});
    // Content of neither build, or no file at all, is damage to repair.
    write_file(install_root_ / shared, "scribbled");
    EXPECT_EQ(held_as_in_build(*found, locations(), other.manifest, machine_wide).value(),
              std::vector<std::string>());
    fs::remove(install_root_ / shared);
    EXPECT_EQ(held_as_in_build(*found, locations(), other.manifest, machine_wide).value(),
              std::vector<std::string>());
}

// Runs `body` in a child process with mounts of its own and answers what it said, or "no
// mounts" where the system refused them.
std::string with_own_mounts(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
        const bool own = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        std::string said = own ? body() : "no mounts";
        (void)!::write(pipe_fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return said;
}

// Mounts (or, with MS_REMOUNT, resizes) a small disk of its own on `folder`.
bool mount_small_disk(const fs::path& folder, std::string_view size, unsigned long flags = 0) {
    const std::string options = "size=" + std::string(size);
    return ::mount("lt-small", folder.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

// Four plug-in files of 300,000 bytes whose chunks don't compress.
void write_big_plugin_files(const fs::path& source, unsigned seed) {
    for (unsigned i = 0; i < 4; ++i)
        write_file(source / ("VST3/Demo.vst3/Contents/big" + std::to_string(i)),
                   random_bytes(300'000, seed + i));
}

std::string outcome_text(const Result<InstallOutcome>& outcome) {
    return outcome ? "ok" : outcome.error().code + ": " + outcome.error().message;
}

// Writes to `file` until the disk has no room left at all.
void fill_the_disk(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string block(64 * 1024, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2)
        while (::write(fd.get(), block.data(), size) == static_cast<ssize_t>(size)) {
        }
}

// The user frees a full disk by uninstalling: the uninstall's records fit in the room kept for
// them, and every file of the product goes.
TEST_F(InstallFlow, AnUninstallRunsOnAFullDisk) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small disk needs a mount namespace of its own";
    model::Install v1 = publish();
    std::string said = with_own_mounts([&]() -> std::string {
        fs::create_directories(data_dir());
        if (!mount_small_disk(data_dir(), "4m"))
            return "no disk";
        auto client = http::HttpClient::create(http::HttpClientOptions{});
        http::HttpChunkFetcher own(*client);
        if (auto done = install(v1, {.fetcher = &own}); !done)
            return "install: " + outcome_text(done);
        fill_the_disk(data_dir() / "something else");
        auto removed = uninstall();
        if (!removed)
            return removed.error().message;
        return installed().empty() && !fs::exists(product_dir()) ? "ok" : "files were left";
    });
    if (said == "no mounts" || said == "no disk")
        GTEST_SKIP() << "mounting was refused here";
    EXPECT_EQ(said, "ok");
}

TEST_F(InstallFlow, AfterTheDiskFilledUpDuringStagingTheRetryFitsOnceSpaceIsFreed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small disk needs a mount namespace of its own";
    // About 1.85 MB of files (W), none of whose chunks compress, so the cache holds about W too.
    write_big_plugin_files(source_, 70);
    model::Install v1 = publish();
    std::string said = with_own_mounts([&]() -> std::string {
        // The data folder is a disk of its own that the chunks fit on with about half of the
        // staged files; the installed files go to another disk.
        fs::create_directories(data_dir());
        if (!mount_small_disk(data_dir(), "2800k"))
            return "no disk";
        auto client = http::HttpClient::create(http::HttpClientOptions{});
        http::HttpChunkFetcher own(*client);
        // Reported free space says the install fits: something else filled the disk since.
        RunOptions lied;
        lied.fetcher = &own;
        lied.free_space = [](const fs::path&) {
            return platform::VolumeSpace{1, 1'000'000'000'000};
        };
        std::string first = outcome_text(install(v1, lied));
        // The user frees space: now there is room for what is still to stage (about W / 2
        // beside the cache and the half staged), though not if the half already staged were
        // counted again (about W).
        if (!mount_small_disk(data_dir(), "4200k", MS_REMOUNT))
            return first + "\nno room made";
        RunOptions real;
        real.fetcher = &own;
        return first + "\n" + outcome_text(install(v1, real));
    });
    ASSERT_NE(said, "no mounts");
    ASSERT_NE(said, "no disk");
    auto lines = said.substr(said.find('\n') + 1);
    EXPECT_THAT(
        said.substr(0, said.find('\n')),
        testing::AllOf(testing::StartsWith("io: can't write "), testing::HasSubstr("/staging/"),
                       testing::EndsWith(": No space left on device")));
    EXPECT_EQ(lines, "ok");
    EXPECT_EQ(installed(), expected_tree(v1.manifest));
}

// Four hundred plug-in presets of 150 bytes: 60 KB of bytes, 1.6 MB of 4 KB blocks.
void write_small_presets(const fs::path& source) {
    for (unsigned i = 0; i < 400; ++i)
        write_file(source / ("VST3/Demo.vst3/Contents/Presets/p" + std::to_string(i) + ".txt"),
                   random_bytes(150, 1000 + i));
}

// The plug-in folder is a small disk of its own while the data folder has room for everything:
// plug-in files that don't fit are refused before anything is downloaded. Small files count the
// blocks they take: counted by their bytes the presets would fit, and the placement would run
// out of room part-way.
TEST_F(InstallFlow, EachFileCountsTheBlocksItTakesOnTheDiskItIsPlacedOn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small disk needs a mount namespace of its own";
    struct Case {
        const char* what;
        void (*write)(const fs::path& source);
        const char* size;
        const char* refusal;
    };
    const Case cases[] = {
        {"1.2 MB of plug-in files on a 1 MB disk",
         [](const fs::path& source) { write_big_plugin_files(source, 80); }, "1m", ": needs 0."},
        {"the presets on a 512 KB disk", write_small_presets, "512k", ": needs 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(source_);
        fs::remove_all(install_root_);
        fs::remove_all(data_dir());
        c.write(source_);
        model::Install v1 = publish();
        forget_served();
        std::string said = with_own_mounts([&]() -> std::string {
            const fs::path plugins = install_root_ / "VST3";
            fs::create_directories(plugins);
            if (!mount_small_disk(plugins, c.size))
                return "no disk";
            auto client = http::HttpClient::create(http::HttpClientOptions{});
            http::HttpChunkFetcher own(*client);
            return outcome_text(install(v1, {.fetcher = &own}));
        });
        if (said == "no mounts" || said == "no disk")
            GTEST_SKIP() << "mounting was refused here";
        // The small disk is named, by the plug-in folder on it.
        EXPECT_THAT(said, testing::StartsWith("disk_full: Not enough space in " +
                                              (install_root_ / "VST3").string()));
        EXPECT_THAT(said, testing::HasSubstr(c.refusal));
        EXPECT_TRUE(served().empty()) << "refused only after downloading";
    }
}

// When a disk fills up all the same (something else took the room since it was asked), the
// error names where: the folders planning makes, the file being placed, or the download cache.
TEST_F(InstallFlow, AFullDiskIsNamedInTheError) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small disk needs a mount namespace of its own";
    write_small_presets(source_);
    model::Install v1 = publish();
    struct Case {
        const char* what;
        fs::path disk;
        const char* size;
        std::string said;
    };
    const std::string download_folder =
        "io: can't make the download folder " + (product_dir() / "cache").string() + ": ";
    const Case cases[] = {
        // A disk with no room for another folder: its root and "products" take both inodes.
        {"the product's folder", data_dir(), "256k,nr_inodes=2", download_folder},
        {"the download folder", data_dir(), "256k,nr_inodes=3", download_folder},
        {"a placed file", install_root_ / "VST3", "512k",
         "install_failed: can't write " + (install_root_ / "VST3/Demo.vst3/Contents/").string()},
        {"the download cache", data_dir(), "256k",
         "io: can't save a download in " + (product_dir() / "cache").string() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install_root_);
        fs::remove_all(data_dir());
        std::string said = with_own_mounts([&]() -> std::string {
            fs::create_directories(c.disk);
            if (!mount_small_disk(c.disk, c.size))
                return "no disk";
            auto client = http::HttpClient::create(http::HttpClientOptions{});
            http::HttpChunkFetcher own(*client);
            RunOptions lied;
            lied.fetcher = &own;
            lied.free_space = [](const fs::path&) {
                return platform::VolumeSpace{1, 1'000'000'000'000, 4096};
            };
            return outcome_text(install(v1, lied));
        });
        if (said == "no mounts" || said == "no disk")
            GTEST_SKIP() << "mounting was refused here";
        EXPECT_THAT(said, testing::AllOf(testing::StartsWith(c.said),
                                         testing::EndsWith(": No space left on device")));
    }
}

// A home whose quota leaves less than its disk has free: the install is refused before anything
// is downloaded, naming the product's folder, and not left to fail part-way with "Disk quota
// exceeded". The quota is this process's own (root ignores limits but may read them).
TEST_F(InstallFlow, AHomeWithAQuotaIsRefusedBeforeAnyDownload) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a disk image needs root and a mount namespace of its own";
    model::Install v1 = publish();
    const fs::path image = root_ / "home.img";
    const fs::path disk = root_ / "disk";
    struct Case {
        const char* what;
        const char* make;  // makes `image`
        // Mounts `image`, if the system can, and limits the data folder there to 1 MiB.
        std::function<bool()> limit;
    };
    auto run = [](const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    };
    const Case cases[] = {
        {"a btrfs subvolume with a qgroup limit", "mkfs.btrfs -q",
         [&] {
             return run("mount -o loop " + image.native() + " " + disk.native()) &&
                    run("btrfs quota enable " + disk.native()) &&
                    run("btrfs subvolume create " + (disk / "home").native()) &&
                    run("btrfs qgroup limit 1M " + (disk / "home").native()) &&
                    ::mount((disk / "home").c_str(), data_dir().c_str(), nullptr, MS_BIND,
                            nullptr) == 0;
         }},
        {"ext4 with a user quota", "mkfs.ext4 -q -F -O quota -E quotatype=usrquota",
         [&] {
             // A kernel without quota support refuses the mount.
             if (!run("mount -o loop,usrquota " + image.native() + " " + data_dir().native()))
                 return false;
             UniqueFd fd(::open(data_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             dqblk quota{};
             quota.dqb_bhardlimit = 1024;  // blocks of 1 KiB
             quota.dqb_valid = QIF_BLIMITS;
             return fd && ::syscall(SYS_quotactl_fd, fd.get(), QCMD(Q_SETQUOTA, USRQUOTA),
                                    ::getuid(), &quota) == 0;
         }},
    };
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data_dir());
        fs::create_directories(data_dir());
        fs::create_directories(disk);
        fs::remove(image);
        {
            std::ofstream(image).close();
            fs::resize_file(image, 300ull << 20);
        }
        if (!run(std::string(c.make) + " " + image.native())) {
            std::cout << c.what << ": skipped, no tools to make the disk here\n";
            continue;
        }
        std::string said = with_own_mounts([&]() -> std::string {
            if (!c.limit())
                return "no disk";
            auto client = http::HttpClient::create(http::HttpClientOptions{});
            http::HttpChunkFetcher own(*client);
            std::string outcome = outcome_text(install(v1, {.fetcher = &own}));
            ::umount2(data_dir().c_str(), MNT_DETACH);
            ::umount2(disk.c_str(), MNT_DETACH);
            return outcome;
        });
        if (said == "no mounts" || said == "no disk") {
            std::cout << c.what << ": skipped, the system refused the disk or its limit here\n";
            continue;
        }
        ++ran;
        EXPECT_THAT(said, testing::StartsWith("disk_full: Not enough space in " +
                                              product_dir().string() + ": needs "));
        EXPECT_TRUE(served().empty()) << "refused only after downloading";
    }
    fs::remove(image);
    if (ran == 0)
        GTEST_SKIP() << "no disk with a quota could be made here";
}

// An application whose program would be placed where programs may not run (a home mounted
// noexec) is refused before anything is downloaded, saying so; files that are not run from
// there are placed as ever.
TEST_F(InstallFlow, AnApplicationIsNotInstalledWhereProgramsMayNotRun) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a noexec mount needs a mount namespace of its own";
    model::Install v1 = publish();
    struct Case {
        const char* what;
        std::optional<std::string> launch_path;
        std::string said;
    };
    const Case cases[] = {
        {"an application", "Applications/Demo/Demo.exe",
         "io: Demo can't be installed there: " + (install_root_ / "Applications/Demo").string() +
             " doesn't let programs run (it is mounted noexec)"},
        {"nothing to run", std::nullopt, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install_root_);
        fs::remove_all(data_dir());
        forget_served();
        fs::create_directories(install_root_);
        v1.launch_path = c.launch_path;
        std::string said = with_own_mounts([&]() -> std::string {
            const char* root = install_root_.c_str();
            if (::mount(root, root, nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, root, nullptr, MS_REMOUNT | MS_BIND | MS_NOEXEC, nullptr) != 0)
                return "no mounts";
            auto client = http::HttpClient::create(http::HttpClientOptions{});
            http::HttpChunkFetcher own(*client);
            return outcome_text(install(v1, {.fetcher = &own}));
        });
        if (said == "no mounts")
            GTEST_SKIP() << "mounting was refused here";
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(served().empty(), c.said != "ok");
    }
}

TEST_F(InstallFlow, AnUninstallWhoseProductFolderIsAMountPointEndsWithoutAnError) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount point needs a mount namespace of its own";
    model::Install v1 = publish();
    ASSERT_TRUE(install(v1));
    std::string said = with_own_mounts([&]() -> std::string {
        const std::string folder = product_dir().string();
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "no mount";
        auto removed = uninstall();
        if (!removed)
            return removed.error().code + ": " + removed.error().message;
        // The folder itself can't go; nothing of the product is left in it.
        return fs::is_empty(product_dir()) ? "ok" : "files left";
    });
    if (said == "no mounts" || said == "no mount")
        GTEST_SKIP() << "mounting was refused here";
    EXPECT_EQ(said, "ok");
    EXPECT_TRUE(installed().empty());
}

// Applies the plan's file operations (up to its first shortcut or entry), or none of its
// operations, and dies.
class ApplierDyingBefore : public Applier {
public:
    // Before anything of the plan, before its shortcuts and entry, or once all of it is done
    // (before its records).
    enum class Point { anything, shell, recording };
    ApplierDyingBefore(std::shared_ptr<const Applier> real, Point point)
        : real_(std::move(real)), point_(point) {}
    Result<helper::Report> apply(const Plan& plan, std::string_view label, std::stop_token stop,
                                 ProgressReporter* = nullptr) const override {
        auto first_shell = std::find_if(plan.ops.begin(), plan.ops.end(), [](const Op& op) {
            return std::holds_alternative<helper::op::Shortcut>(op) ||
                   std::holds_alternative<helper::op::RemoveShortcut>(op) ||
                   std::holds_alternative<helper::op::UninstallEntry>(op) ||
                   std::holds_alternative<helper::op::RemoveUninstallEntry>(op);
        });
        if (point_ == Point::shell)
            (void)real_->apply(Plan{1, {plan.ops.begin(), first_shell}}, label, stop);
        if (point_ == Point::recording)
            (void)real_->apply(plan, label, stop);
        ::raise(SIGKILL);
        return real_->apply(plan, label, stop);
    }

private:
    std::shared_ptr<const Applier> real_;
    Point point_;
};

// Runs `work` in a child that the applier kills; answers whether it died so.
bool killed_in_child(const std::function<void()>& work) {
    pid_t child = ::fork();
    if (child == 0) {
        work();
        ::_exit(3);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGKILL;
}

TEST_F(InstallFlow, APlanStoppedBeforeItsShortcutsAndEntryIsFinishedNotRecordedAsItStands) {
    const model::WindowsInstall layout = test_support::demo_machine_layout();
    layout_ = layout;
    const fs::path entry = install_root_ / "Registry/HKLM/FernhollowDemo.json";
    enum class Work { install, update, uninstall };
    for (Work work : {Work::install, Work::update, Work::uninstall}) {
        SCOPED_TRACE(static_cast<int>(work));
        fs::remove_all(install_root_);
        fs::remove_all(data_dir());
        fs::remove_all(source_);
        write_sources();
        model::Install v1 = publish();
        if (work != Work::install) {
            ASSERT_TRUE(install(v1));
        }
        write_file(source_ / "Applications/Demo/Demo.exe", random_bytes(300'000, 9), true);
        model::Install v2 = publish("2.0.0");

        ASSERT_TRUE(killed_in_child([&] {
            auto dying = std::make_shared<ApplierDyingBefore>(
                make_applier(locations(), data_dir() / "helper"), ApplierDyingBefore::Point::shell);
            if (work == Work::uninstall)
                (void)uninstall_product_files(locations(), *dying, product_dir(), "Demo");
            else
                (void)install(work == Work::install ? v1 : v2, {.applier = dying});
        }));

        // The next start writes or removes what the plan had left of its shortcuts and entry
        // (all of them the launcher's own under the install root), then records it.
        auto reconciled = reconcile_product(product_dir(), locations(), {});
        ASSERT_TRUE(reconciled) << reconciled.error().message;
        if (work == Work::uninstall) {
            EXPECT_EQ(*reconciled, Reconciled::uninstalled);
            EXPECT_FALSE(fs::exists(entry));
            EXPECT_TRUE(tree_hashes(install_root_ / "Shortcuts").empty());
            EXPECT_FALSE(fs::exists(product_dir()));
            continue;
        }
        EXPECT_EQ(*reconciled, Reconciled::installed);
        EXPECT_EQ(installed_display_version(locations(), layout),
                  work == Work::install ? "1.0.0" : "2.0.0");
        EXPECT_EQ(tree_hashes(install_root_ / "Shortcuts").size(), 1u);
        EXPECT_EQ(read_applied(product_dir())->version, work == Work::install ? "1.0.0" : "2.0.0");
    }
}

TEST_F(InstallFlow, ARepairStoppedBeforeItPlacedAFileIsKeptToBeDone) {
    model::Install v1 = publish();
    ASSERT_TRUE(install(v1));
    // Damaged in place, its length kept.
    const std::string damaged = "Applications/Demo/data/a.bin";
    {
        std::fstream file(install_root_ / damaged, std::ios::in | std::ios::out | std::ios::binary);
        file.write("damaged", 7);
    }
    ASSERT_TRUE(killed_in_child([&] {
        (void)install(v1, {.repair = {damaged},
                           .applier = std::make_shared<ApplierDyingBefore>(
                               make_applier(locations(), data_dir() / "helper"),
                               ApplierDyingBefore::Point::anything)});
    }));

    auto reconciled = reconcile_product(product_dir(), locations(), {});
    ASSERT_TRUE(reconciled) << reconciled.error().message;
    EXPECT_EQ(*reconciled, Reconciled::still_pending);
    EXPECT_TRUE(read_pending(product_dir()));
    CountingReporter reporter;
    EXPECT_EQ(verify_installed_files(locations(), product_dir(), reporter, {}),
              std::set<std::string>{damaged});

    ASSERT_TRUE(install(v1, {.repair = {damaged}}));
    EXPECT_EQ(installed(), expected_tree(v1.manifest));
    EXPECT_FALSE(read_pending(product_dir()));
}

// The helper never runs: the prompt was declined, or a pause closed it.
class DecliningApplier : public Applier {
public:
    explicit DecliningApplier(Error answer) : answer_(std::move(answer)) {}
    Result<helper::Report> apply(const Plan&, std::string_view, std::stop_token,
                                 ProgressReporter* = nullptr) const override {
        return fail(answer_);
    }

private:
    Error answer_;
};

TEST_F(InstallFlow, ADeclinedElevationLeavesNoIntentAndNoStagedCopies) {
    model::Install v1 = publish();
    // A pause keeps what it staged and downloaded for the resume; a refusal keeps nothing.
    const std::pair<Error, bool> answers[] = {{{"auth_cancelled", "declined"}, false},
                                              {{"helper_older", "reinstall"}, false},
                                              {{"cancelled", "paused"}, true}};
    for (const auto& [answer, kept] : answers) {
        SCOPED_TRACE(answer.code);
        auto refused = install(v1, {.applier = std::make_shared<DecliningApplier>(answer)});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), answer);
        EXPECT_FALSE(fs::exists(product_dir() / pending_file_name));
        EXPECT_EQ(fs::exists(product_dir() / "staging"), kept);
        EXPECT_EQ(fs::exists(product_dir() / "cache"), kept);
        EXPECT_TRUE(installed().empty());
    }

    // An uninstall the user declined after an update that stopped part-way: the product stays
    // as it was, with the update's intent, which a later start must not take for the uninstall.
    ASSERT_TRUE(install(v1));
    write_file(source_ / "VST3/Demo.vst3/Contents/extra.bin", random_bytes(1000, 5));
    ASSERT_TRUE(killed_in_child([&] {
        (void)install(publish("2.0.0"), {.applier = std::make_shared<ApplierDyingBefore>(
                                             make_applier(locations(), data_dir() / "helper"),
                                             ApplierDyingBefore::Point::anything)});
    }));
    const std::optional<std::string> update = read_pending_text(product_dir());
    ASSERT_TRUE(update);
    // Declined, or refused by a helper older than the launcher as it read the plan.
    for (const std::string code : {"auth_cancelled", "helper_older"}) {
        SCOPED_TRACE(code);
        DecliningApplier declining({code, "refused"});
        auto kept = uninstall_product_files(locations(), declining, product_dir(), "Demo");
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error().code, code);
        EXPECT_EQ(read_pending_text(product_dir()), update);
        EXPECT_EQ(read_stored_manifest(product_dir()), v1.manifest);
        EXPECT_EQ(installed(), expected_tree(v1.manifest));
    }
}

// An install that stopped after its intent claims its files, and its resume never writes over
// what another product (one an older launcher let in meanwhile) put there.
TEST_F(InstallFlow, AStoppedFirstInstallClaimsItsFilesAndItsResumeMovesNoOtherProductsFile) {
    const std::string shared = "Support/Demo/readme.TXT";
    const model::Install v1 = publish();
    ASSERT_TRUE(killed_in_child([&] {
        (void)install(v1, {.applier = std::make_shared<ApplierDyingBefore>(
                               make_applier(locations(), data_dir() / "helper"),
                               ApplierDyingBefore::Point::anything)});
    }));
    ASSERT_TRUE(read_pending(product_dir()));
    ASSERT_FALSE(read_stored_manifest(product_dir()));

    // Sedge, with other content for the file: refused while Demo's intent stands.
    const OtherProduct stopped{{}, product_dir(), locations(), true};
    const ClaimedFiles by_demo = index_claimed_files({&stopped, 1});
    model::FileEntry other_reeds = *find_file_entry(v1.manifest, shared);
    other_reeds.hash = blake3_hex(as_bytes("reeds 2\n"));  // of the same length
    const std::vector<std::string> writes{shared};
    auto refused =
        check_shared_writes("Sedge", {1, {other_reeds}}, writes, {}, locations(), by_demo);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Sedge can't install Support/Demo/readme.TXT: demo has another file there.");

    // Sedge got in all the same: the resume leaves its file as it is.
    const fs::path sedge = data_dir() / "products" / "sedge";
    fs::create_directories(sedge);
    ASSERT_TRUE(write_stored_manifest(sedge, {1, {other_reeds}}));
    write_file(install_root_ / shared, "reeds 2\n");
    const OtherProduct installed_sedge{"Sedge", sedge, locations()};
    auto resumed = install(v1, {.claimed = index_claimed_files({&installed_sedge, 1})});
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().message,
              "Demo can't install Support/Demo/readme.TXT: Sedge has another file there.");
    EXPECT_EQ(test_support::read_text(install_root_ / shared), "reeds 2\n");
    EXPECT_EQ(read_stored_manifest(sedge)->files, std::vector<model::FileEntry>{other_reeds});
}

// An update that moved a shared file and stopped before its records: recorded at the next
// start, the other product's record follows the file as the update's own run would have had it.
TEST_F(InstallFlow, AnUpdateRecordedAfterACrashTakesTheSharedRecordsAlong) {
    const std::string shared = "Support/Demo/readme.TXT";
    const model::Install v1 = publish();
    ASSERT_TRUE(install(v1));
    const fs::path reedbank = data_dir() / "products" / "reedbank";
    fs::create_directories(reedbank);
    ASSERT_TRUE(write_stored_manifest(reedbank, {1, {*find_file_entry(v1.manifest, shared)}}));
    const OtherProduct other{"Reedbank", reedbank, locations()};
    auto claims = [&] { return index_claimed_files({&other, 1}); };
    write_file(source_ / shared, "new reeds");
    const model::Install v2 = publish("2.0.0");

    ASSERT_TRUE(killed_in_child([&] {
        (void)install(v2, {.applier = std::make_shared<ApplierDyingBefore>(
                               make_applier(locations(), data_dir() / "helper"),
                               ApplierDyingBefore::Point::recording),
                           .claimed = claims()});
    }));
    EXPECT_EQ(read_stored_manifest(product_dir()), v1.manifest);

    auto reconciled = reconcile_product(product_dir(), locations(), {}, claims);
    ASSERT_TRUE(reconciled) << reconciled.error().message;
    EXPECT_EQ(*reconciled, Reconciled::installed);
    EXPECT_EQ(installed(), expected_tree(v2.manifest));
    EXPECT_EQ(read_stored_manifest(reedbank)->files,
              std::vector<model::FileEntry>{*find_file_entry(v2.manifest, shared)});
    CountingReporter reporter;
    EXPECT_EQ(verify_installed_files(locations(), reedbank, reporter, {}).value(),
              std::set<std::string>());
}

// Reedbank's stable build put Marram's own reeds back and stopped before its records: recorded
// at the next start, Marram's record follows back as the install's own run would have had it.
TEST_F(SharedReeds, APutBackRecordedAfterACrashHasTheOthersRecordsFollowBack) {
    const model::Install reedbank = build_of("Reedbank", "VST3/Reedbank.vst3", stable_reeds);
    const model::Install marram = build_of("Marram", "CLAP/Marram.clap", stable_reeds);
    const model::Install reedbank_beta =
        build_of("Reedbank", "VST3/Reedbank.vst3", beta_reeds, "1.1.0");
    moved_by_a_product_since_gone(reedbank, marram, reedbank_beta);

    ASSERT_TRUE(killed_in_child([&] {
        (void)install(reedbank, {.applier = std::make_shared<ApplierDyingBefore>(
                                     make_applier(locations(), data_dir() / "helper"),
                                     ApplierDyingBefore::Point::recording),
                                 .claimed = claims_but("Reedbank"),
                                 .product_dir = dir_of("Reedbank")});
    }));
    ASSERT_EQ(reeds_on_disk(), stable_reeds);
    auto reconciled = reconcile_product(dir_of("Reedbank"), locations(), {},
                                        [&] { return claims_but("Reedbank"); });
    ASSERT_TRUE(reconciled) << reconciled.error().message;
    EXPECT_EQ(*reconciled, Reconciled::installed);
    EXPECT_EQ(read_stored_manifest(dir_of("Marram")), marram.manifest);
    EXPECT_EQ(verify_of("Marram"), std::set<std::string>());
}

// A run that fails at its first file (a folder stands where it goes) placed nothing: its intent
// is taken back, and neither staged copies nor downloads stay, for a first install and for an
// update, whose earlier build stays as it was. One that placed a file keeps its intent.
TEST_F(InstallFlow, ARunThatFailsAtItsFirstFileLeavesNothingOfTheJob) {
    model::Install v1 = publish();
    auto applier = make_applier(locations(), data_dir() / "helper");
    std::vector<fs::path> in_the_way;
    for (const auto& file : v1.manifest.files) in_the_way.push_back(install_root_ / file.path);
    for (const fs::path& path : in_the_way) fs::create_directories(path / "in the way");
    auto failed = install(v1, {.applier = applier});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "install_failed");
    EXPECT_NE(failed.error().message.find("a folder is in the way"), std::string::npos);
    EXPECT_FALSE(fs::exists(product_dir()));
    for (const fs::path& path : in_the_way) fs::remove_all(path);

    ASSERT_TRUE(install(v1, {.applier = applier}));
    const fs::path extra = "VST3/Demo.vst3/Contents/extra.bin";
    write_file(source_ / extra, random_bytes(1000, 5));
    model::Install v2 = publish("2.0.0");
    fs::create_directories(install_root_ / extra / "in the way");
    failed = install(v2, {.applier = applier});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "install_failed");
    EXPECT_FALSE(fs::exists(product_dir() / pending_file_name));
    EXPECT_FALSE(fs::exists(product_dir() / "staging"));
    EXPECT_FALSE(fs::exists(product_dir() / "cache"));
    EXPECT_EQ(read_stored_manifest(product_dir()), v1.manifest);
    fs::remove_all(install_root_ / extra);
    EXPECT_EQ(installed(), expected_tree(v1.manifest));

    // One whose first file goes in and whose next one fails keeps its intent for the next job.
    write_file(source_ / "Applications/Demo/data/a.bin", random_bytes(200'000, 6));
    write_file(source_ / "Support/Demo/readme.TXT", "read me again\n");
    model::Install v3 = publish("3.0.0");
    fs::remove(install_root_ / "Support/Demo/readme.TXT");
    fs::create_directories(install_root_ / "Support/Demo/readme.TXT/in the way");
    failed = install(v3, {.applier = applier});
    ASSERT_FALSE(failed);
    EXPECT_EQ(test_support::read_text(install_root_ / "Applications/Demo/data/a.bin"),
              random_bytes(200'000, 6));
    EXPECT_TRUE(read_pending(product_dir()));
}

}  // namespace
}  // namespace lt::engine
