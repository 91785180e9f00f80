// An install of a build of many small files, as sample libraries ship them, at two sizes side
// by side: the time of planning, of fetching and staging, and of recording (the plan of
// operations, the intent, manifest.json and the installed entry), and the peak resident memory
// of the process that does it. Goals: the larger build's whole time within 12 times the
// smaller's (ten times the files), and its peak memory under 1 GB.
//
// Placement is left out on purpose: it is the helper's work, and one helper plan holds at most
// 500,000 operations in a file of at most 256 MiB (the launcher refuses a larger change before
// it fetches anything), so the applier here takes a plan of any size and places nothing.
// Everything before and after it is the launcher's own code on a real disk, with the chunks
// fetched from loomtide-devserver on 127.0.0.1.
//
// Each size runs in a fresh process of this program (--job ...), so that its peak memory is its
// own. The build's files share 4,096 contents, so the chunk store stays small and the figures
// are about files, not bytes.
//
// Then the other jobs on a build that is installed already, at the same sizes: a verify, an
// update in which 1% of the files changed, and an uninstall, each timed and measured the same
// way, with the same goals. There every file has its own content, as a real library's files
// have, so that each installed file is a chunk an update can read instead of fetching it.
// Beside them, the index of shared files that any other product's job makes of such a build.
// The page cache is dropped before the verify and the index where this process may (as root),
// so that they read the disk; the output says which.
// Last, an update that doubles an installed build (half its files, then all of them).
//
// Last, the machine-wide row (root only, --only=machine, not part of a run without --only):
// the real loomtide-helper installs, updates (1% of the files) and uninstalls a build of small
// files below /usr/local/lib/vst3, given its plan files by the launcher's applier, in a private
// mount namespace whose /usr/local/lib and /var/lib are folders of the run on the same disk.
// Each is timed with the peak memory of the launcher's process and of the helper's; the install
// against `cp -r` of the staged tree and `b3sum` of the copy on the same disk (the helper reads,
// hashes, writes and flushes every file).
//
// Run: build/release/bench/lt_plan_bench [--files=100000,1000000] [--disk=/var/tmp]
//                                        [--only=fresh|installed|grow|machine]
//      The machine-wide row's steps one at a time (a large build's run keeps its folder):
//      --only=machine --keep=<folder> --steps=tools|install|update|uninstall|clean[,...]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "client/engine/applier.h"
#include "client/engine/apply_record.h"
#include "client/engine/fetch_stage.h"
#include "client/engine/install_plan.h"
#include "client/engine/install_request.h"
#include "client/engine/installed_verify.h"
#include "client/engine/pending.h"
#include "client/engine/shared_files.h"
#include "client/engine/stored_records.h"
#include "client/engine/targets.h"
#include "client/engine/trash.h"
#include "client/engine/uninstall_files.h"
#include "client/http/chunk_fetcher.h"
#include "core/hash.h"
#include "core/json/value.h"
#include "platform/system_folders.h"
#include "tools/devserver/devserver.h"
#include "tools/publish/publish.h"
#include "tools/publish/seal.h"

namespace {

namespace fs = std::filesystem;
using namespace lt;
using Clock = std::chrono::steady_clock;
using bench::load_text;
using bench::seconds_since;
using bench::status_kb;

constexpr std::size_t contents = 4096;

engine::ContentKey bench_key() {
    engine::ContentKey key{};
    key[0] = 3;
    return key;
}

// Content k of the build: 64 to 511 bytes, the same in every process.
std::string content(std::size_t k) {
    std::mt19937_64 gen(k + 1);
    std::string bytes(64 + k % 448, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

// The build path of file i: a thousand to a folder, as a sample library lays them out.
std::string sample_path(std::size_t i) {
    char path[96];
    std::snprintf(path, sizeof path, "Support/Library/Samples/%04zu/sample-%07zu.wav", i / 1000, i);
    return path;
}

// What file i of a build of `files` holds: one of the shared contents, its own content, its
// own content changed for every hundredth file (the build that updates it), or, in a build
// that doubles an installed one, its own content in the first half and a content the first
// files have in the second (read from them, not fetched).
enum class Contents { shared, own, own_updated, grown };

bool updated(std::size_t i) {
    return i % 100 == 0;
}

std::size_t content_of(Contents kind, std::size_t i, std::size_t files) {
    switch (kind) {
        case Contents::shared:
            return i % contents;
        case Contents::own:
            return i;
        case Contents::own_updated:
            return updated(i) ? i + (std::size_t{1} << 40) : i;
        case Contents::grown:
            return i < files / 2 ? i : i % contents;
    }
    return i;
}

model::Install build_answer(std::size_t files, const std::string& chunk_base,
                            Contents kind = Contents::shared) {
    std::vector<std::string> ids;
    if (kind == Contents::shared) {
        ids.resize(contents);
        for (std::size_t k = 0; k < contents; ++k) ids[k] = blake3_hex(as_bytes(content(k)));
    }
    model::Install answer;
    answer.slug = "library";
    answer.name = "Library";
    answer.version = "1.0.0";
    answer.depot_key = publish::key_to_base64(bench_key());
    answer.chunk_base_url = chunk_base;
    answer.manifest.format = 1;
    answer.manifest.files.reserve(files);
    for (std::size_t i = 0; i < files; ++i) {
        const std::size_t k = content_of(kind, i, files);
        const std::string id = kind == Contents::shared ? ids[k] : blake3_hex(as_bytes(content(k)));
        const auto size = static_cast<std::uint32_t>(64 + k % 448);
        answer.manifest.files.push_back(
            model::FileEntry{sample_path(i), size, id, false, {model::ChunkRef{id, 0, size}}});
    }
    return answer;
}

// Takes the plan as the helper would after placing it; places nothing.
class PlacesNothing final : public engine::Applier {
public:
    Result<helper::Report> apply(const engine::Plan& plan, std::string_view, std::stop_token,
                                 engine::ProgressReporter*) const override {
        helper::Report report;
        report.ok = true;
        for (const auto& op : plan.ops) {
            if (std::holds_alternative<helper::op::Place>(op))
                ++report.placed;
            if (std::holds_alternative<helper::op::Remove>(op))
                ++removes;
        }
        return report;
    }
    mutable std::size_t removes = 0;
    engine::RunLimits run_limits() const override { return {SIZE_MAX, UINT64_MAX, 1}; }
};

// When the chunks are all fetched: the installing phase begins.
class FetchClock final : public engine::ProgressReporter {
public:
    void phase(model::JobPhase phase, std::uint64_t) override {
        if (phase == model::JobPhase::installing)
            fetched = Clock::now();
    }
    void progress(std::uint64_t) override {}
    Clock::time_point fetched;
};

engine::InstallLocations bench_locations(const fs::path& root) {
    return engine::install_locations_for(
        engine::make_install_locations((root / "installed").string(), fail("x", "y")), std::nullopt,
        std::nullopt);
}

// The body of an install or update process: `<files> <root> <chunk base URL> [update|grow]`.
// Prints "<plan s> <fetch s> <stage s> <record s> <KiB after the answer was made> <peak KiB
// after planning> <after staging> <after recording> <1 if ok>".
int job_main(const std::vector<std::string>& args) {
    if (args.size() != 3 && !(args.size() == 4 && (args[3] == "update" || args[3] == "grow")))
        return 2;
    const std::size_t files = std::stoul(args[0]);
    const fs::path root = args[1];
    const Contents kind = args.size() == 3      ? Contents::shared
                          : args[3] == "update" ? Contents::own_updated
                                                : Contents::grown;
    model::Install answer = build_answer(files, args[2], kind);
    const long answer_kb = status_kb("VmRSS:");

    auto client = http::HttpClient::create(http::HttpClientOptions{});
    if (!client)
        return 1;
    http::HttpChunkFetcher fetcher(*client);
    engine::Trash trash(root / "data" / "trash");
    const engine::InstallLocations where = bench_locations(root);
    auto clock = std::make_shared<FetchClock>();
    engine::InstallRequest request{
        .product_dir = root / "data" / "products" / answer.slug,
        .reporter = clock,
        .fetcher = fetcher,
        .answer = answer,
        .targets = {std::begin(engine::all_targets), std::end(engine::all_targets)},
        .locations = where,
        .applier = std::make_shared<PlacesNothing>(),
        .retry_base = std::chrono::milliseconds(500)};
    request.record = [&](const model::Manifest& manifest) {
        model::InstalledProduct record;
        record.slug = answer.slug;
        record.name = answer.name;
        record.version = answer.version;
        record.size = engine::total_file_size(manifest.files);
        record.locations = engine::resolve_install_paths(where, manifest.files);
        record.targets = engine::targets_in_paths(manifest.files);
        return record;
    };
    request.records.save = [](const model::InstalledProduct&) -> Result<void> { return {}; };
    request.records.trash = &trash;
    request.give_manifest = &answer.manifest;

    auto step = Clock::now();
    auto plan = engine::plan_install(request);
    const double planned = seconds_since(step);
    const long planned_kb = status_kb("VmHWM:");
    double fetched = 0, staged = 0, recorded = 0;
    long staged_kb = 0;
    bool ok = false;
    if (!plan) {
        std::fprintf(stderr, "planning failed: %s\n", plan.error().message.c_str());
    } else {
        step = Clock::now();
        clock->fetched = step;
        auto stage = engine::fetch_and_stage(request, *plan);
        fetched = std::chrono::duration<double>(clock->fetched - step).count();
        staged = seconds_since(clock->fetched);
        staged_kb = status_kb("VmHWM:");
        if (!stage) {
            std::fprintf(stderr, "staging failed: %s\n", stage.error().message.c_str());
        } else {
            step = Clock::now();
            auto outcome = engine::apply_and_record(request, std::move(*plan));
            recorded = seconds_since(step);
            if (!outcome)
                std::fprintf(stderr, "recording failed: %s\n", outcome.error().message.c_str());
            ok = outcome.has_value();
        }
    }
    const long peak_kb = status_kb("VmHWM:");
    trash.wait_until_emptied();
    std::printf("%f %f %f %f %ld %ld %ld %ld %d\n", planned, fetched, staged, recorded, answer_kb,
                planned_kb, staged_kb, peak_kb, ok ? 1 : 0);
    return 0;
}

// A build of `files` installed as an install leaves it: every file on disk with its own
// content, and manifest.json. `<files> <root>`; prints "<seconds> <files> <peak KiB> <1 if ok>".
int setup_main(std::size_t files, const fs::path& root) {
    const auto start = Clock::now();
    const engine::InstallLocations where = bench_locations(root);
    model::Manifest manifest = build_answer(files, "", Contents::own).manifest;
    bool ok = true;
    fs::path folder;
    for (std::size_t i = 0; i < files && ok; ++i) {
        auto path = engine::install_path(where, manifest.files[i].path);
        if (!path)
            return 1;
        if (path->parent_path() != folder) {
            folder = path->parent_path();
            fs::create_directories(folder);
        }
        std::ofstream(*path, std::ios::binary) << content(i);
    }
    const fs::path product_dir = root / "data" / "products" / "library";
    fs::create_directories(product_dir);
    ok = ok && engine::write_stored_manifest(product_dir, manifest).has_value();
    std::printf("%f %zu %ld %d\n", seconds_since(start), files, status_kb("VmHWM:"), ok ? 1 : 0);
    return 0;
}

// A verify as the job runner does it: is manifest.json readable, then every file hashed.
// `<root>`; prints "<seconds> <damaged files> <peak KiB> <1 if ok>".
int verify_main(const fs::path& root) {
    const auto start = Clock::now();
    const fs::path product_dir = root / "data" / "products" / "library";
    if (!engine::read_stored_manifest(product_dir))
        return 1;
    engine::NullProgress progress;
    auto damaged = engine::verify_installed_files(bench_locations(root), product_dir, progress, {});
    std::printf("%f %zu %ld %d\n", seconds_since(start), damaged ? damaged->size() : 0,
                status_kb("VmHWM:"), damaged ? 1 : 0);
    return 0;
}

// The index of shared files another product's job makes, with the installed build as one of the
// other products. `<root>`; prints "<seconds> <files indexed> <peak KiB> <1 if ok>".
int index_main(const fs::path& root) {
    const auto start = Clock::now();
    const engine::OtherProduct library{"Library", root / "data" / "products" / "library",
                                       bench_locations(root)};
    const engine::ClaimedFiles claimed = engine::index_claimed_files({&library, 1});
    std::printf("%f %zu %ld %d\n", seconds_since(start), claimed.size(), status_kb("VmHWM:"),
                claimed.empty() ? 0 : 1);
    return 0;
}

// An uninstall up to the helper (which removes nothing here) and the records after it.
// `<root>`; prints "<seconds> <files to remove> <peak KiB> <1 if ok>".
int uninstall_main(const fs::path& root) {
    const auto start = Clock::now();
    const fs::path product_dir = root / "data" / "products" / "library";
    engine::Trash trash(root / "data" / "trash");
    PlacesNothing applier;
    engine::ProductRecord record;
    record.forget = []() -> Result<void> { return {}; };
    record.trash = &trash;
    auto notes = engine::uninstall_product_files(bench_locations(root), applier, product_dir,
                                                 "Library", record);
    const double took = seconds_since(start);
    const long peak_kb = status_kb("VmHWM:");
    trash.wait_until_emptied();
    std::printf("%f %zu %ld %d\n", took, applier.removes, peak_kb, notes ? 1 : 0);
    return 0;
}

struct Row {
    std::size_t files = 0;
    double plan = 0, fetch = 0, stage = 0, record = 0;
    long answer_kb = 0, planned_kb = 0, staged_kb = 0, peak_kb = 0;
    bool ok = false;
    double total() const { return plan + fetch + stage + record; }
};

Row run_job(std::size_t files, const fs::path& root, const std::string& chunk_base,
            std::string_view kind = {}) {
    std::vector<std::string> args{"--job", std::to_string(files), root.string(), chunk_base};
    if (!kind.empty())
        args.emplace_back(kind);
    const bench::ChildRun run = bench::run_self(args);
    Row row;
    row.files = files;
    int ok = 0;
    std::sscanf(run.out.c_str(), "%lf %lf %lf %lf %ld %ld %ld %ld %d", &row.plan, &row.fetch,
                &row.stage, &row.record, &row.answer_kb, &row.planned_kb, &row.staged_kb,
                &row.peak_kb, &ok);
    row.ok = ok == 1 && run.ok;
    return row;
}

// One job on an installed build: its time, a count it reports and its peak.
struct Measure {
    double seconds = 0;
    std::size_t count = 0;
    long peak_kb = 0;
    bool ok = false;
};

Measure run_measure(const std::vector<std::string>& args) {
    const bench::ChildRun run = bench::run_self(args);
    Measure m;
    int ok = 0;
    std::sscanf(run.out.c_str(), "%lf %zu %ld %d", &m.seconds, &m.count, &m.peak_kb, &ok);
    m.ok = ok == 1 && run.ok;
    return m;
}

// Writes what is dirty and drops the page cache, dentries and inodes, so that the next job
// reads the disk; false when this process may not.
bool drop_page_cache() {
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    drop.flush();
    return drop.good();
}

void print_measure(std::size_t files, std::string_view job, const Measure& m,
                   std::string_view count_name, const std::string& load_before) {
    std::printf("%-9zu %-10s %8.2f %8ld  %9zu %-9s%s  (load %s, after %s)\n", files,
                std::string(job).c_str(), m.seconds, m.peak_kb / 1024, m.count,
                std::string(count_name).c_str(), m.ok ? "" : "  FAILED", load_before.c_str(),
                load_text().c_str());
    std::fflush(stdout);
}

// The machine-wide build's file i below the VST3 folder, and where it is staged.
std::string machine_path(std::size_t i) {
    char path[96];
    std::snprintf(path, sizeof path, "Bench.vst3/Samples/%04zu/sample-%07zu.wav", i / 1000, i);
    return path;
}

fs::path machine_staging(const fs::path& run) {
    return run / "data" / "products" / "bench" / "staging";
}

// What stage_machine writes: every file of the build, the files an update changes with their
// new contents, or those files with their contents before the update again.
enum class Staged { all, updated, updated_back };

// Writes the staged files of the build.
void stage_machine(const fs::path& run, std::size_t files, Staged which) {
    const fs::path staging = machine_staging(run);
    for (std::size_t i = 0; i < files; ++i) {
        if (which != Staged::all && !updated(i))
            continue;
        const fs::path file = staging / machine_path(i);
        if (i % 1000 == 0 || which != Staged::all)
            fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary)
            << content(which == Staged::updated ? content_of(Contents::own_updated, i, files) : i);
    }
}

// The body of a machine-wide job, in its mount namespace: `install|update|uninstall <files>
// <run> <helper program>`. Prints "<seconds> <files> <launcher peak KiB> <helper peak KiB>
// <1 if ok>".
int machine_job_main(const std::vector<std::string>& args) {
    if (args.size() != 4)
        return 2;
    const std::string& job = args[0];
    const std::size_t files = std::stoul(args[1]);
    const fs::path run = args[2];
    const fs::path helper_program = args[3];
    helper::PlanInstall install{"bench", "stable", {}};
    engine::Plan plan(1, {}, install);
    if (job == "uninstall") {
        plan.install->channel.reset();
        for (std::size_t i = 0; i < files; ++i)
            plan.ops.push_back(helper::op::Remove{helper::InstallTarget::vst3, machine_path(i)});
        for (std::size_t folder = 0; folder * 1000 < files; ++folder)
            plan.ops.push_back(helper::op::RemoveEmptyDirs{
                helper::InstallTarget::vst3,
                fs::path(machine_path(folder * 1000)).parent_path().string()});
    } else {
        const fs::path staging = machine_staging(run);
        for (std::size_t i = 0; i < files; ++i) {
            if (job == "update" && !updated(i))
                continue;
            const std::string plain =
                content(job == "update" ? content_of(Contents::own_updated, i, files) : i);
            plan.ops.push_back(helper::op::Place{
                (staging / machine_path(i)).string(), helper::InstallTarget::vst3, machine_path(i),
                blake3_hex(as_bytes(plain)), plain.size(), false, false});
        }
    }
    auto folders = platform::system_folders();
    if (!folders)
        return 1;
    const engine::InstallLocations locations = engine::install_locations_for(
        engine::make_install_locations(std::nullopt, *folders), std::nullopt, std::nullopt);
    auto applier =
        engine::make_applier(locations, run / "data" / "helper",
                             {.launcher_exe = helper_program.parent_path() / "loomtide"});
    const auto start = Clock::now();
    auto report = applier->apply(plan, "bench", {});
    const double seconds = seconds_since(start);
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    const bool ok = report && report->ok;
    if (!ok)
        std::fprintf(
            stderr, "%s\n",
            report ? report->error.value_or("failed").c_str() : report.error().message.c_str());
    std::printf("%.3f %zu %ld %ld %d\n", seconds, plan.ops.size(), status_kb("VmHWM:"),
                children.ru_maxrss, ok ? 1 : 0);
    return ok ? 0 : 1;
}

// Runs a machine-wide job in a mount namespace of its own over the run's folders.
Measure run_machine_job(const std::string& job, std::size_t files, const fs::path& run,
                        long& helper_kb) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command =
        "unshare --mount --propagation private sh -c 'mount --bind \"$1\" /usr/local/lib && "
        "mount --bind \"$2\" /var/lib && shift 2 && exec \"$@\"' sh '" +
        (run / "usr-local-lib").string() + "' '" + (run / "var-lib").string() + "' '" + self +
        "' --machine-job " + job + " " + std::to_string(files) + " '" + run.string() + "' '" +
        LT_HELPER_PROGRAM + "'";
    Measure m;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out)
        return m;
    int ok = 0;
    if (std::fscanf(out, "%lf %zu %ld %ld %d", &m.seconds, &m.count, &m.peak_kb, &helper_kb, &ok) !=
        5)
        ok = 0;
    m.ok = ::pclose(out) == 0 && ok == 1;
    return m;
}

// Deletes a tree of many small files with several threads at once: on a disk that waits for
// each freed file's blocks to be discarded, one thread deleting a million files takes most of an
// hour. Not timed: it only clears the way.
void remove_tree(const fs::path& top) {
    std::error_code ec;
    std::vector<fs::path> folders;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            folders.push_back(it->path());
    std::atomic<std::size_t> next{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&] {
                for (std::size_t i = next++; i < folders.size(); i = next++) {
                    std::error_code each;
                    for (const auto& entry : fs::directory_iterator(folders[i], each))
                        if (!entry.is_directory(each) || entry.is_symlink(each))
                            fs::remove(entry.path(), each);
                }
            });
    }
    fs::remove_all(top, ec);
}

// `cp -r` of the staged tree to a folder beside it, then `b3sum` of every copied file.
double copy_and_hash(const fs::path& run) {
    const fs::path copy = run / "copy";
    remove_tree(copy);
    const auto start = Clock::now();
    const std::string command = "cp -r '" + machine_staging(run).string() + "' '" + copy.string() +
                                "' && cd '" + copy.string() +
                                "' && find . -type f -print0 | xargs -0 b3sum > /dev/null";
    const int status = std::system(command.c_str());
    const double seconds = seconds_since(start);
    remove_tree(copy);
    return status == 0 ? seconds : -1;
}

// The standard tools' times on a kept run's tree so far (one a line in "tools.txt").
std::vector<double> tools_times(const fs::path& run) {
    std::vector<double> times;
    std::ifstream in(run / "tools.txt");
    for (double t = 0; in >> t;) times.push_back(t);
    return times;
}

// The machine-wide row. `steps`: which of "tools", "install", "update" and "uninstall" run (all
// when empty: the tools before and after the install); `kept`: a folder that keeps the run
// between invocations, so that a large row's steps can run one at a time (staged once; deleted
// by the step "clean").
void machine_rows(const std::vector<std::size_t>& sizes, const fs::path& root,
                  const std::vector<std::string>& steps, const std::optional<fs::path>& kept) {
    if (::geteuid() != 0) {
        std::printf("== machine-wide: needs root (a mount namespace and the helper) ==\n");
        return;
    }
    auto step = [&](std::string_view name) {
        return steps.empty() || std::find(steps.begin(), steps.end(), name) != steps.end();
    };
    std::printf("== %s: machine-wide, through loomtide-helper ==\n", (kept ? *kept : root).c_str());
    std::printf("%-9s %-10s %8s %9s %9s %10s\n", "files", "job", "time s", "launcher", "helper",
                "cp+b3sum s");
    std::printf("%-9s %-10s %8s %9s %9s\n", "", "", "", "peak MB", "peak MB");
    for (std::size_t files : sizes) {
        const fs::path run = kept ? *kept / std::to_string(files) : root / "machine";
        const fs::path staged_mark = run / "staged";
        if (!fs::exists(staged_mark)) {
            remove_tree(run);
            for (const char* folder : {"usr-local-lib", "var-lib"})
                fs::create_directories(run / folder);
            stage_machine(run, files, Staged::all);
            std::ofstream(staged_mark) << files;
        }
        // The standard tools on the same tree, before and after the install: the slower.
        auto tools = [&] {
            const double seconds = copy_and_hash(run);
            std::ofstream(run / "tools.txt", std::ios::app) << seconds << "\n";
            std::printf("%-9zu %-10s %8s %9s %9s %10.2f  (load %s)\n", files, "tools", "", "", "",
                        seconds, load_text().c_str());
            std::fflush(stdout);
        };
        if (step("tools") || (steps.empty() && tools_times(run).empty()))
            tools();
        for (const char* job : {"install", "update", "uninstall"}) {
            if (!step(job))
                continue;
            // A kept folder's install after its update stages the build before the update again.
            const fs::path updated_mark = run / "updated";
            if (std::string_view(job) == "update") {
                stage_machine(run, files, Staged::updated);
                std::ofstream(updated_mark) << files;
            } else if (std::string_view(job) == "install" && fs::exists(updated_mark)) {
                stage_machine(run, files, Staged::updated_back);
                fs::remove(updated_mark);
            }
            const std::string load_before = load_text();
            long helper_kb = 0;
            const Measure m = run_machine_job(job, files, run, helper_kb);
            std::printf("%-9zu %-10s %8.2f %9ld %9ld %10s%s  (load %s, after %s)\n", files, job,
                        m.seconds, m.peak_kb / 1024, helper_kb / 1024, "", m.ok ? "" : "  FAILED",
                        load_before.c_str(), load_text().c_str());
            std::fflush(stdout);
            if (std::string_view(job) == "install") {
                if (steps.empty())
                    tools();
                std::vector<double> times = tools_times(run);
                if (!times.empty() && *std::min_element(times.begin(), times.end()) > 0)
                    std::printf(
                        "%-9zu install / (cp -r + b3sum, slower of %zu): %.2f times "
                        "(goal <= 2)\n",
                        files, times.size(),
                        m.seconds / *std::max_element(times.begin(), times.end()));
            }
            std::fflush(stdout);
        }
        if (!kept || (!steps.empty() && step("clean")))
            remove_tree(run);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--machine-job")
        return machine_job_main(std::vector<std::string>(argv + 2, argv + argc));
    if (argc > 1 && std::string_view(argv[1]) == "--job")
        return job_main(std::vector<std::string>(argv + 2, argv + argc));
    if (argc == 4 && std::string_view(argv[1]) == "--setup")
        return setup_main(std::stoul(argv[2]), argv[3]);
    if (argc == 3 && std::string_view(argv[1]) == "--verify")
        return verify_main(argv[2]);
    if (argc == 3 && std::string_view(argv[1]) == "--index")
        return index_main(argv[2]);
    if (argc == 3 && std::string_view(argv[1]) == "--uninstall")
        return uninstall_main(argv[2]);
    std::vector<std::size_t> sizes{100'000, 1'000'000};
    fs::path disk = "/var/tmp";
    std::string only;
    std::vector<std::string> steps;
    std::optional<fs::path> kept;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--files=")) {
            sizes.clear();
            for (std::size_t at = 8; at < arg.size();) {
                std::size_t comma = arg.find(',', at);
                sizes.push_back(std::stoul(arg.substr(at, comma - at)));
                at = comma == std::string::npos ? arg.size() : comma + 1;
            }
        } else if (arg.starts_with("--disk=")) {
            disk = arg.substr(7);
        } else if (arg.starts_with("--only=")) {
            only = arg.substr(7);
        } else if (arg.starts_with("--steps=")) {
            for (std::size_t at = 8; at < arg.size();) {
                std::size_t comma = arg.find(',', at);
                steps.push_back(arg.substr(at, comma - at));
                at = comma == std::string::npos ? arg.size() : comma + 1;
            }
        } else if (arg.starts_with("--keep=")) {
            kept = fs::path(arg.substr(7));
        } else {
            // A mistyped flag (or --help) must not start a run that takes the disk for minutes.
            std::fprintf(stderr,
                         "usage: lt_plan_bench [--files=N[,N...]] [--disk=<folder>]\n"
                         "                     [--only=fresh|installed|grow|machine]\n"
                         "                     [--keep=<folder>] [--steps=tools,install,...]\n");
            return arg == "--help" ? 0 : 2;
        }
    }

    const fs::path root = bench::run_folder(disk, "lt-plan-bench-");
    if (only == "machine") {
        machine_rows(sizes, root, steps, kept);
        fs::remove_all(root);
        return 0;
    }
    const fs::path chunks = root / "serve" / "chunks";
    fs::create_directories(chunks);
    for (std::size_t k = 0; k < contents; ++k) {
        const std::string plain = content(k);
        const std::string id = blake3_hex(as_bytes(plain));
        std::ofstream(chunks / id, std::ios::binary) << publish::seal_chunk(bench_key(), id, plain);
    }
    devserver::DevServer server({root / "serve", {}, json::Value::array()});
    if (!server.start(0))
        return 1;
    const std::string chunk_base = server.url() + "/chunks/";

    if (only.empty() || only == "fresh") {
        std::printf("== %s: builds of small files (%zu contents) ==\n", disk.c_str(), contents);
        std::printf("%-9s %7s %7s %7s %8s %8s  %7s %18s\n", "files", "plan s", "fetch s", "stage s",
                    "record s", "total s", "answer", "peak MB after");
        std::printf("%-9s %7s %7s %7s %8s %8s  %7s %6s %5s %5s\n", "", "", "", "", "", "", "MB",
                    "plan", "stage", "all");
        std::vector<Row> rows;
        for (std::size_t files : sizes) {
            const std::string load_before = load_text();
            Row row = run_job(files, root / "run", chunk_base);
            fs::remove_all(root / "run");
            std::printf(
                "%-9zu %7.2f %7.2f %7.2f %8.2f %8.2f  %7ld %6ld %5ld %5ld%s  (load %s, "
                "after %s)\n",
                row.files, row.plan, row.fetch, row.stage, row.record, row.total(),
                row.answer_kb / 1024, row.planned_kb / 1024, row.staged_kb / 1024,
                row.peak_kb / 1024, row.ok ? "" : "  FAILED", load_before.c_str(),
                load_text().c_str());
            std::fflush(stdout);
            rows.push_back(row);
        }
        if (rows.size() >= 2) {
            const Row& small = rows[rows.size() - 2];
            const Row& large = rows.back();
            // Both builds fetch the same 4,096 chunks: a constant that narrows the ratio.
            std::printf(
                "%zu / %zu files: time %.2f times (goal <= 12), %.2f times without the fetch of "
                "the same %zu chunks in both; peak %ld MB (goal < 1024)\n",
                large.files, small.files, large.total() / small.total(),
                (large.total() - large.fetch) / (small.total() - small.fetch), contents,
                large.peak_kb / 1024);
        }
    }

    if (only.empty() || only == "installed") {
        // The changed files' new contents are all the chunk store needs to hold.
        std::size_t largest = 0;
        for (std::size_t files : sizes) largest = std::max(largest, files);
        for (std::size_t i = 0; i < largest; i += 100) {
            const std::string plain = content(content_of(Contents::own_updated, i, largest));
            const std::string id = blake3_hex(as_bytes(plain));
            std::ofstream(chunks / id, std::ios::binary)
                << publish::seal_chunk(bench_key(), id, plain);
        }
        std::printf("== %s: jobs on an installed build (every file its own content) ==\n",
                    disk.c_str());
        std::printf("%-9s %-10s %8s %8s\n", "files", "job", "time s", "peak MB");
        const char* jobs[] = {"verify", "index", "update 1%", "uninstall"};
        std::vector<std::vector<Measure>> measured;
        for (std::size_t files : sizes) {
            const fs::path run = root / "run";
            const std::string where = run.string();
            std::string load_before = load_text();
            Measure setup = run_measure({"--setup", std::to_string(files), where});
            print_measure(files, "(setup)", setup, "files", load_before);
            std::vector<Measure> row;
            // The setup has just written every file: without a drop, the verify and the index
            // read them from memory.
            std::printf("          %s\n", drop_page_cache()
                                              ? "(page cache dropped before the verify and the "
                                                "index)"
                                              : "(page cache not dropped (not allowed here): the "
                                                "verify and the index read a warm cache)");
            load_before = load_text();
            row.push_back(run_measure({"--verify", where}));
            print_measure(files, jobs[0], row.back(), "damaged", load_before);
            drop_page_cache();
            load_before = load_text();
            row.push_back(run_measure({"--index", where}));
            print_measure(files, jobs[1], row.back(), "indexed", load_before);
            load_before = load_text();
            Row update = run_job(files, run, chunk_base, "update");
            row.push_back(Measure{update.total(), 0, update.peak_kb, update.ok});
            print_measure(files, jobs[2], row.back(), "", load_before);
            load_before = load_text();
            row.push_back(run_measure({"--uninstall", where}));
            print_measure(files, jobs[3], row.back(), "removed", load_before);
            fs::remove_all(run);
            measured.push_back(std::move(row));
        }
        if (measured.size() >= 2) {
            const auto& small = measured[measured.size() - 2];
            const auto& large = measured.back();
            for (std::size_t j = 0; j < std::size(jobs); ++j)
                std::printf(
                    "%-10s %zu / %zu files: time %.2f times (goal <= 12), peak %ld MB (goal < "
                    "1024)\n",
                    jobs[j], sizes.back(), sizes[sizes.size() - 2],
                    large[j].seconds / small[j].seconds, large[j].peak_kb / 1024);
        }
    }
    if (only.empty() || only == "grow") {
        // An update that doubles the installed build: half the files new, their chunks read
        // from the installed half.
        std::printf("== %s: an update from half the files to all of them ==\n", disk.c_str());
        std::printf("%-9s %-10s %8s %8s\n", "files", "job", "time s", "peak MB");
        for (std::size_t files : sizes) {
            const fs::path run = root / "run";
            std::string load_before = load_text();
            Measure setup = run_measure({"--setup", std::to_string(files / 2), run.string()});
            print_measure(files / 2, "(setup)", setup, "files", load_before);
            load_before = load_text();
            Row grow = run_job(files, run, chunk_base, "grow");
            print_measure(files, "update x2", Measure{grow.total(), 0, grow.peak_kb, grow.ok}, "",
                          load_before);
            fs::remove_all(run);
        }
    }

    server.stop();
    fs::remove_all(root);
    return 0;
}
