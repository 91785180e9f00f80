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
// Run: build/release/bench/lt_plan_bench [--files=100000,1000000] [--disk=/var/tmp]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/apply_record.h"
#include "client/engine/fetch_stage.h"
#include "client/engine/install_plan.h"
#include "client/engine/install_request.h"
#include "client/engine/targets.h"
#include "client/engine/trash.h"
#include "client/http/chunk_fetcher.h"
#include "core/hash.h"
#include "core/json/value.h"
#include "tools/devserver/devserver.h"
#include "tools/publish/publish.h"
#include "tools/publish/seal.h"

namespace {

namespace fs = std::filesystem;
using namespace lt;
using Clock = std::chrono::steady_clock;

constexpr std::size_t contents = 4096;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A figure of /proc/self/status in KiB: "VmHWM:" (peak) or "VmRSS:" (now).
long status_kb(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == field && status >> value)
            return value;
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

std::string load_text() {
    double load[3] = {};
    if (::getloadavg(load, 3) != 3)
        return "unknown";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return buf;
}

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

// File i of a build of `files`: a thousand to a folder, as a sample library lays them out.
model::Install build_answer(std::size_t files, const std::string& chunk_base) {
    std::vector<std::string> ids(contents);
    for (std::size_t k = 0; k < contents; ++k) ids[k] = blake3_hex(as_bytes(content(k)));
    model::Install answer;
    answer.slug = "library";
    answer.name = "Library";
    answer.version = "1.0.0";
    answer.depot_key = publish::key_to_base64(bench_key());
    answer.chunk_base_url = chunk_base;
    answer.manifest.format = 1;
    answer.manifest.files.reserve(files);
    char path[96];
    for (std::size_t i = 0; i < files; ++i) {
        const std::size_t k = i % contents;
        std::snprintf(path, sizeof path, "Support/Library/Samples/%04zu/sample-%07zu.wav", i / 1000,
                      i);
        const auto size = static_cast<std::uint32_t>(64 + k % 448);
        answer.manifest.files.push_back(
            model::FileEntry{path, size, ids[k], false, {model::ChunkRef{ids[k], 0, size}}});
    }
    return answer;
}

// Takes the plan as the helper would after placing it; places nothing.
class PlacesNothing final : public engine::Applier {
public:
    Result<helper::Report> apply(const engine::Plan& plan, std::string_view,
                                 std::stop_token) const override {
        helper::Report report;
        report.ok = true;
        for (const auto& op : plan.ops)
            if (std::holds_alternative<helper::op::Place>(op))
                ++report.placed;
        return report;
    }
    std::size_t max_ops() const override { return SIZE_MAX; }
    std::uint64_t max_plan_bytes() const override { return UINT64_MAX; }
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

// The body of a job process: `<files> <root> <chunk base URL>`. Prints "<plan s> <fetch s>
// <stage s> <record s> <KiB after the answer was made> <peak KiB after planning> <after
// staging> <after recording> <1 if ok>".
int job_main(const std::vector<std::string>& args) {
    if (args.size() != 3)
        return 2;
    const std::size_t files = std::stoul(args[0]);
    const fs::path root = args[1];
    model::Install answer = build_answer(files, args[2]);
    const long answer_kb = status_kb("VmRSS:");

    auto client = http::HttpClient::create(http::HttpClientOptions{});
    if (!client)
        return 1;
    http::HttpChunkFetcher fetcher(*client);
    engine::Trash trash(root / "data" / "trash");
    const engine::InstallLocations where = engine::install_locations_for(
        engine::make_install_locations((root / "installed").string(), fail("x", "y")), std::nullopt,
        std::nullopt);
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

struct Row {
    std::size_t files = 0;
    double plan = 0, fetch = 0, stage = 0, record = 0;
    long answer_kb = 0, planned_kb = 0, staged_kb = 0, peak_kb = 0;
    bool ok = false;
    double total() const { return plan + fetch + stage + record; }
};

Row run_job(std::size_t files, const fs::path& root, const std::string& chunk_base) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> all{self, "--job", std::to_string(files), root.string(), chunk_base};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        ::execv(self.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        line.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Row row;
    row.files = files;
    int ok = 0;
    std::sscanf(line.c_str(), "%lf %lf %lf %lf %ld %ld %ld %ld %d", &row.plan, &row.fetch,
                &row.stage, &row.record, &row.answer_kb, &row.planned_kb, &row.staged_kb,
                &row.peak_kb, &ok);
    row.ok = ok == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--job")
        return job_main(std::vector<std::string>(argv + 2, argv + argc));
    std::vector<std::size_t> sizes{100'000, 1'000'000};
    fs::path disk = "/var/tmp";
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
        }
    }

    const fs::path root = disk / ("lt-plan-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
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

    std::printf("== %s: builds of small files (%zu contents) ==\n", disk.c_str(), contents);
    std::printf("%-9s %7s %7s %7s %8s %8s  %7s %18s\n", "files", "plan s", "fetch s", "stage s",
                "record s", "total s", "answer", "peak MB after");
    std::printf("%-9s %7s %7s %7s %8s %8s  %7s %6s %5s %5s\n", "", "", "", "", "", "", "MB", "plan",
                "stage", "all");
    std::vector<Row> rows;
    for (std::size_t files : sizes) {
        const std::string load_before = load_text();
        Row row = run_job(files, root / "run", chunk_base);
        fs::remove_all(root / "run");
        std::printf(
            "%-9zu %7.2f %7.2f %7.2f %8.2f %8.2f  %7ld %6ld %5ld %5ld%s  (load %s, "
            "after %s)\n",
            row.files, row.plan, row.fetch, row.stage, row.record, row.total(),
            row.answer_kb / 1024, row.planned_kb / 1024, row.staged_kb / 1024, row.peak_kb / 1024,
            row.ok ? "" : "  FAILED", load_before.c_str(), load_text().c_str());
        std::fflush(stdout);
        rows.push_back(row);
    }
    if (rows.size() >= 2) {
        const Row& small = rows[rows.size() - 2];
        const Row& large = rows.back();
        std::printf("%zu / %zu files: time %.2f times (goal <= 12), peak %ld MB (goal < 1024)\n",
                    large.files, small.files, large.total() / small.total(), large.peak_kb / 1024);
    }
    server.stop();
    fs::remove_all(root);
    return 0;
}
