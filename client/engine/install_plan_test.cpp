#include "client/engine/install_plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "client/engine/manifest.h"
#include "client/engine/pending.h"
#include "client/engine/shared_files.h"
#include "client/engine/stored_records.h"
#include "tests/support/files.h"
#include "tests/support/install_support.h"

namespace lt::engine {
namespace {

using namespace testing_support;
using model::FileEntry;

// One file of one chunk holding `content`.
FileEntry file_of(std::string path, std::string_view content) {
    std::string hash = blake3_hex(as_bytes(content));
    auto size = static_cast<std::uint32_t>(content.size());
    return FileEntry{std::move(path), size, hash, false, {{hash, 0, size}}};
}

std::vector<std::string> chunk_paths(const model::Manifest& build,
                                     const std::vector<model::ChunkRef>& chunks) {
    std::vector<std::string> out;
    for (const auto& chunk : chunks)
        for (const FileEntry& entry : build.files)
            if (entry.chunks[0].id == chunk.id)
                out.push_back(entry.path);
    return out;
}

// A chunk is found in the first present file that holds it, whatever its id: ids that differ
// only past their first 8 bytes, one that is the start of another, bytes above 0x7f.
TEST(InstallPlanning, AChunkIsFoundInTheFirstPresentFileThatHoldsIt) {
    using namespace std::string_view_literals;
    const std::string_view ids[] = {
        "0123456789abcdef"sv, "0123456789abcdee"sv, "01234567"sv, "0123456"sv,
        "012345670"sv,        "\xff\x01"sv,         "\xff"sv,     "a"sv};
    std::vector<FileEntry> intact;
    for (std::string_view id : ids)
        intact.push_back(FileEntry{"f" + std::to_string(intact.size()),
                                   1,
                                   std::string(id),
                                   false,
                                   {{std::string(id), 0, 1}}});
    // The first id again in a later file, after another chunk.
    intact.push_back(FileEntry{"again", 1, "", false, {{"x", 0, 0}, {std::string(ids[0]), 0, 1}}});
    const std::vector<std::uint32_t> present{0, 1, 2, 3, 4, 5, 6, 8};  // not "a"'s file
    const ChunkSources sources(intact, present);
    for (std::uint32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        auto found = sources.find(ids[i]);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->file, &intact[i]);
        EXPECT_EQ(found->chunk, &intact[i].chunks[0]);
    }
    EXPECT_EQ(sources.find("x")->file, &intact[8]);
    for (std::string_view missing :
         {"a"sv, ""sv, "0"sv, "0123456789abcdeg"sv, "012345678"sv, "\xff\x00"sv, "\xff\x01\x00"sv})
        EXPECT_FALSE(sources.contains(missing)) << missing;
}

// What the installed files, the product's records, an intent left half way, the cache and
// other products' claims make the plan write, remove and fetch; and planning itself changes
// nothing on disk but the cache folder.
TEST(InstallPlanning, WhatIsOnDiskAndRecordedDecidesWhatIsWrittenRemovedAndFetched) {
    const FileEntry kept = file_of("VST3/P.vst3/kept", "alpha");          // intact, unrecorded
    const FileEntry recorded = file_of("VST3/P.vst3/recorded", "bravo");  // recorded; other bytes
    const FileEntry cached = file_of("VST3/P.vst3/cached", "charlie");    // its chunk in the cache
    const FileEntry fresh = file_of("Support/P/fresh", "delta");
    const FileEntry settings = file_of("Support/P/user.ini", "defaults");  // the user's copy
    const FileEntry old = file_of("VST3/P.vst3/old", "echo");  // recorded, not in the build

    struct Case {
        const char* name;
        bool half_way;  // an earlier plan stopped with its intent recorded
        bool old_claimed;
        std::vector<std::string> writes, removes, fetched;
    };
    const Case cases[] = {
        {"recorded files are presumed intact",
         false,
         false,
         {cached.path, fresh.path},
         {old.path},
         {fresh.path}},
        {"after a plan stopped half way every file is hashed and what its intent names goes",
         true,
         false,
         {recorded.path, cached.path, fresh.path},
         {old.path, "VST3/P.vst3/leftover"},
         {recorded.path, fresh.path}},
        {"a file another product lists stays",
         false,
         true,
         {cached.path, fresh.path},
         {},
         {fresh.path}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char pattern[] = "/tmp/lt-plan-XXXXXX";
        const fs::path root = ::mkdtemp(pattern);
        const fs::path installed = root / "installed";
        const fs::path product = root / "product";
        write_file(installed / kept.path, "alpha");
        write_file(installed / recorded.path, "BRAVO");
        write_file(installed / settings.path, "mine");
        write_file(installed / old.path, "echo");
        write_file(product / "cache" / cached.chunks[0].id, "sealed");
        ASSERT_TRUE(write_stored_manifest(product, {1, {recorded, old}}));
        if (c.half_way) {
            ASSERT_TRUE(write_pending(product, {model::PendingAction::install,
                                                {1, {recorded}},
                                                std::nullopt,
                                                std::nullopt,
                                                {"VST3/P.vst3/leftover"},
                                                std::nullopt,
                                                {}}));
        }
        const auto installed_before = tree_hashes(installed);
        const auto product_before = tree_hashes(product);

        model::Install answer;
        answer.slug = "p";
        answer.name = "P";
        answer.manifest = {1, {kept, recorded, cached, fresh, settings}};
        answer.depot_key = publish::key_to_base64(ContentKey{});
        answer.archs = {model::Arch::x86_64};
        model::WindowsInstall layout;
        layout.instdir = "VST3/P.vst3";
        layout.preserve = {"Support/*/*.ini"};
        auto client = http::HttpClient::create(http::HttpClientOptions{});
        http::HttpChunkFetcher unused(*client);
        InstallRequest request{
            .product_dir = product,
            .reporter = std::make_shared<CountingReporter>(),
            .fetcher = unused,
            .answer = answer,
            .targets = {std::begin(all_targets), std::end(all_targets)},
            .locations = install_locations_for(
                make_install_locations(installed.string(), fail("x", "y")), layout, std::nullopt),
            .applier = nullptr,
            .free_space =
                [](const fs::path&) {
                    return std::optional(platform::VolumeSpace{1, 1'000'000});
                },
            .retry_base = std::chrono::milliseconds(1),
            .retry_wait = [](std::chrono::milliseconds, std::stop_token) {}};
        if (c.old_claimed)
            request.claimed = {{installed / old.path, {"Other", {old.hash}, {}}}};

        auto plan = plan_install(request);
        ASSERT_TRUE(plan) << plan.error().message;
        EXPECT_EQ(plan->changes.writes, c.writes);
        EXPECT_EQ(plan->changes.removes, c.removes);
        EXPECT_EQ(chunk_paths(answer.manifest, plan->to_download), c.fetched);
        EXPECT_EQ(chunk_paths(answer.manifest, plan->changes.needed), c.writes);
        std::uint64_t to_write = 0;
        for (const auto& path : c.writes) to_write += find_file_entry(answer.manifest, path)->size;
        EXPECT_EQ(plan->bytes_to_write, to_write);
        EXPECT_EQ(plan->bytes_to_download, total_chunk_size(plan->to_download));

        EXPECT_EQ(tree_hashes(installed), installed_before);
        EXPECT_EQ(tree_hashes(product), product_before);
        fs::remove_all(root);
    }
}

// A sample library of `files` small files, a thousand to a folder.
model::Install library_answer(std::size_t files) {
    model::Install answer;
    answer.slug = "library";
    answer.name = "Library";
    answer.depot_key = publish::key_to_base64(ContentKey{});
    answer.manifest.format = 1;
    std::vector<FileEntry> contents;
    for (int k = 0; k < 16; ++k) contents.push_back(file_of("", std::string(k + 1, 'x')));
    answer.manifest.files.reserve(files);
    for (std::size_t i = 0; i < files; ++i) {
        FileEntry entry = contents[i % contents.size()];
        entry.path = fmt::format("Support/Library/{:03}/{:06}.wav", i / 1000, i);
        answer.manifest.files.push_back(std::move(entry));
    }
    return answer;
}

// A pause that comes while a large build is planned is answered at once, whichever loop over the
// files is running: planning stops there, before anything later (the cache folder, the
// free-space question) is done.
TEST(InstallPlanning, APauseEndsThePlanningOfALargeBuildWhereItIs) {
    const model::Install answer = library_answer(200'000);

    // Pauses the job when the phase it names begins.
    class PauseAt final : public ProgressReporter {
    public:
        PauseAt(model::JobPhase at, std::stop_source& pause) : at_(at), pause_(pause) {}
        void phase(model::JobPhase phase, std::uint64_t) override {
            phases.push_back(phase);
            if (phase == at_)
                pause_.request_stop();
        }
        void progress(std::uint64_t) override {}
        std::vector<model::JobPhase> phases;

    private:
        model::JobPhase at_;
        std::stop_source& pause_;
    };

    using P = model::JobPhase;
    for (P at : {P::preparing, P::verifying}) {
        SCOPED_TRACE(json::spelling(at));
        test_support::TempDir root;
        const fs::path product = root.path() / "product";
        std::stop_source pause;
        auto reporter = std::make_shared<PauseAt>(at, pause);
        int space_asked = 0;
        auto client = http::HttpClient::create(http::HttpClientOptions{});
        http::HttpChunkFetcher unused(*client);
        InstallRequest request{
            .product_dir = product,
            .reporter = reporter,
            .fetcher = unused,
            .answer = answer,
            .targets = {std::begin(all_targets), std::end(all_targets)},
            .locations = install_locations_for(
                make_install_locations((root.path() / "installed").string(), fail("x", "y")),
                std::nullopt, std::nullopt),
            .applier = nullptr,
            .stop = pause.get_token(),
            .free_space =
                [&](const fs::path&) {
                    ++space_asked;
                    return std::optional(platform::VolumeSpace{1, 1'000'000'000});
                },
            .retry_base = std::chrono::milliseconds(1),
            .retry_wait = [](std::chrono::milliseconds, std::stop_token) {}};

        auto plan = plan_install(request);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), (Error{"cancelled", "paused"}));
        EXPECT_EQ(reporter->phases.back(), at);  // no later phase began
        EXPECT_EQ(space_asked, 0);
        if (at == P::preparing) {
            EXPECT_FALSE(fs::exists(product));
        }
    }
}

// The CPU time a thread has spent, by its clock; none once the thread has ended.
std::optional<std::chrono::nanoseconds> cpu_time(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0)
        return std::nullopt;
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// However far the planning of a large build has come, a pause ends it early: every loop over
// its files looks at it. Another product's file on the machine makes the shared-files steps
// look at every file too. Told by the planning thread's own CPU time, which a busy machine
// doesn't stretch as it does the time on the clock: after a pause, planning spends a small
// part of what a whole plan takes. (How long planning takes is the planning benchmark's to
// show.)
TEST(InstallPlanning, APauseEndsPlanningEarlyWhereverItIs) {
    const model::Install answer = library_answer(100'000);
    test_support::TempDir root;
    const InstallLocations where = install_locations_for(
        make_install_locations((root.path() / "installed").string(), fail("x", "y")), std::nullopt,
        std::nullopt);
    ClaimedFiles claimed;
    claimed[root.path() / "installed/Support/Other/shared.wav"] =
        ClaimedFile{"Other", {std::string(64, 'a')}, {}};
    auto client = http::HttpClient::create(http::HttpClientOptions{});
    http::HttpChunkFetcher unused(*client);
    auto plan_with = [&](std::stop_token stop) {
        InstallRequest request{
            .product_dir = root.path() / "product",
            .reporter = std::make_shared<CountingReporter>(),
            .fetcher = unused,
            .answer = answer,
            .targets = {std::begin(all_targets), std::end(all_targets)},
            .locations = where,
            .stop = std::move(stop),
            .free_space =
                [](const fs::path&) {
                    return std::optional(platform::VolumeSpace{1, 1'000'000'000});
                },
            .retry_base = std::chrono::milliseconds(1),
            .retry_wait = [](std::chrono::milliseconds, std::stop_token) {},
            .claimed = claimed};
        return plan_install(request);
    };

    std::chrono::nanoseconds whole{};
    {
        const auto before = cpu_time(CLOCK_THREAD_CPUTIME_ID);
        auto plan = plan_with({});
        whole = *cpu_time(CLOCK_THREAD_CPUTIME_ID) - *before;
        ASSERT_TRUE(plan) << plan.error().message;
        EXPECT_EQ(plan->changes.writes.size(), answer.manifest.files.size());
    }

    for (double part : {0.05, 0.25, 0.5}) {
        SCOPED_TRACE(part);
        // A pause that came after the plan was made shows nothing: then it comes earlier.
        for (double at = part;; at /= 2) {
            ASSERT_GT(at, part / 64) << "every plan ended before its pause";
            std::stop_source pause;
            std::promise<clockid_t> clock;
            std::optional<Result<InstallPlan>> plan;
            std::chrono::nanoseconds ended{};
            std::thread planning([&] {
                clockid_t own{};
                clock.set_value(::pthread_getcpuclockid(::pthread_self(), &own) == 0 ? own : -1);
                plan = plan_with(pause.get_token());
                ended = *cpu_time(CLOCK_THREAD_CPUTIME_ID);
            });
            const clockid_t planner = clock.get_future().get();
            std::optional<std::chrono::nanoseconds> spent;
            while ((spent = cpu_time(planner)) &&
                   *spent < std::chrono::duration_cast<std::chrono::nanoseconds>(whole * at))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            pause.request_stop();
            const std::optional<std::chrono::nanoseconds> paused = cpu_time(planner);
            planning.join();
            ASSERT_TRUE(plan);
            if (!paused || *plan)
                continue;
            EXPECT_EQ(plan->error(), (Error{"cancelled", "paused"}));
            EXPECT_LT(ended - *paused, whole / 10)
                << "planning went on for " << (ended - *paused).count() / 1000 << " us after "
                << "a pause at " << paused->count() / 1000 << " us of " << whole.count() / 1000;
            break;
        }
    }
}

}  // namespace
}  // namespace lt::engine
