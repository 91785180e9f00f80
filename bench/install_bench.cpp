// Whole installs from loomtide-devserver's chunk store on 127.0.0.1 against the designed steps
// done by standard tools, on disk and on tmpfs, printed side by side:
//
// - a full install against the sum of curl fetching the chunks (--parallel), two `cp -r` of
//   the tree and `b3sum` over it twice (goal: at most 1.0 times);
// - bytes written by the install against the bytes installed (goal: at most 3.05 times);
// - an update with 1% of the files changed: bytes downloaded against the changed chunks
//   (goal: at most 1.05 times) and its time against the full install (goal: a tenth);
// - verify's throughput against b3sum's over the same tree (goal: at least 1.0 times);
// - the peak resident memory of each job (goal: at most 100 MB).
//
// Each job runs in a fresh process of this program (--job ...), so that its peak memory, CPU
// time and written bytes are its own and not the benchmark's.
//
// Samples of both sides are taken in turn (tools, then jobs, --samples times) and the medians
// printed, each ratio of one sample's own two sides.
//
// Run: build/release/bench/lt_install_bench [--mib=2048] [--files=300] [--samples=3]
//      [--disk=/var/tmp] [--disk-only]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_process.h"
#include "client/engine/install.h"
#include "client/engine/installed_verify.h"
#include "client/engine/targets.h"
#include "client/engine/trash.h"
#include "client/http/chunk_fetcher.h"
#include "core/fs.h"
#include "core/json/value.h"
#include "tools/devserver/devserver.h"
#include "tools/publish/publish.h"

namespace {

namespace fs = std::filesystem;
using namespace lt;
using Clock = std::chrono::steady_clock;
using bench::load_text;
using bench::seconds_since;

std::string three_figures(double a, double b, double c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", a, b, c);
    return buf;
}

double run_shell(const std::string& command) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return seconds_since(start);
}

// Bytes this process has passed to write calls so far.
std::uint64_t written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

void fill_random(const fs::path& file, std::size_t size, std::uint64_t seed) {
    fs::create_directories(file.parent_path());
    std::mt19937_64 gen(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word = gen();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

struct JobResult {
    double seconds = 0;
    double fetching = 0;  // an install's steps: download, staging, then placement
    double staging = 0;
    double cleanup = 0;            // deleting what the job set aside, after it ended
    double cpu = 0;                // user + system seconds of the job's process
    std::uint64_t written = 0;     // bytes passed to write calls
    std::uint64_t downloaded = 0;  // bytes of chunks fetched
    long peak_kb = 0;              // peak resident memory of the job's process
    bool ok = false;
};

// Runs `job` in a forked child (setting up data; nothing of it is measured).
bool in_child(const std::function<bool()>& job) {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(job() ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Runs this program again with `--job` and `args`: a process that holds nothing but the job.
JobResult run_job(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--job"};
    all.insert(all.end(), args.begin(), args.end());
    const bench::ChildRun run = bench::run_self(all);
    JobResult result;
    int ok = 0;
    std::sscanf(run.out.c_str(), "%lf %lu %lu %d %ld %lf %lf %lf", &result.seconds, &result.written,
                &result.downloaded, &ok, &result.peak_kb, &result.fetching, &result.staging,
                &result.cleanup);
    result.ok = ok == 1 && run.ok;
    result.cpu = bench::cpu_seconds(run.usage);
    return result;
}

// The layout every job and the benchmark agree on, below `root`.
struct Layout {
    explicit Layout(const fs::path& root)
        : installed(root / "installed"),
          product(root / "data" / "products" / "demo"),
          helper(root / "data" / "helper"),
          trash(root / "data" / "trash"),
          where(engine::install_locations_for(
              engine::make_install_locations(installed.string(), fail("x", "y")), std::nullopt,
              std::nullopt)) {}
    fs::path installed, product, helper, trash;
    engine::InstallLocations where;
};

// When an install's steps end: the download with the installing phase's start, staging once
// that phase's bytes are all done; placement and the records take the rest.
class StepClock final : public engine::ProgressReporter {
public:
    explicit StepClock(Clock::time_point start) : start_(start) {}
    void phase(model::JobPhase phase, std::uint64_t total) override {
        if (phase != model::JobPhase::installing)
            return;
        std::lock_guard lock(mutex_);
        fetched_ = seconds_since(start_);
        left_ = total;
        staged_ = fetched_;
    }
    // Downloads and staging report from several threads at once.
    void progress(std::uint64_t bytes) override {
        std::lock_guard lock(mutex_);
        if (left_ == 0)
            return;
        left_ -= std::min(left_, bytes);
        if (left_ == 0)
            staged_ = seconds_since(start_);
    }
    double fetched() const { return fetched_; }
    double staged() const { return staged_; }

private:
    Clock::time_point start_;
    std::mutex mutex_;
    std::uint64_t left_ = 0;
    double fetched_ = 0, staged_ = 0;
};

engine::ContentKey bench_key() {
    engine::ContentKey key{};
    key[0] = 1;
    return key;
}

// The body of a job process: `install <root> <manifest file> <version> <chunk base URL>` or
// `verify <root>`. Prints "<seconds> <written bytes> <downloaded bytes> <1 if ok> <peak KiB>
// <seconds when the download ended> <seconds when staging ended> <seconds of clean-up>": the
// job ends when the launcher's would, and the folders it set aside are deleted after it, as
// the launcher's trash does, so that the next job starts on a quiet disk.
int job_main(const std::vector<std::string>& args) {
    if (args.empty())
        return 2;
    const Layout layout(args.size() > 1 ? fs::path(args[1]) : fs::path());
    const std::uint64_t before = written_bytes();
    const auto start = Clock::now();
    std::uint64_t downloaded = 0;
    bool ok = false;
    auto steps = std::make_shared<StepClock>(start);
    engine::Trash trash(layout.trash);
    double took = 0;
    if (args[0] == "install" && args.size() == 5) {
        auto manifest = model::parse_manifest(read_file(args[2]).value_or(""));
        if (!manifest) {
            std::fprintf(stderr, "no manifest: %s\n", manifest.error().message.c_str());
            return 1;
        }
        model::Install answer;
        answer.slug = "demo";
        answer.name = "Demo";
        answer.version = args[3];
        answer.manifest = std::move(*manifest);
        answer.depot_key = publish::key_to_base64(bench_key());
        answer.chunk_base_url = args[4];
        auto client = http::HttpClient::create(http::HttpClientOptions{});
        if (!client)
            return 1;
        http::HttpChunkFetcher fetcher(*client);
        engine::InstallRequest request{
            .product_dir = layout.product,
            .reporter = steps,
            .fetcher = fetcher,
            .answer = answer,
            .targets = {std::begin(engine::all_targets), std::end(engine::all_targets)},
            .locations = layout.where,
            .applier = engine::make_applier(layout.where, layout.helper),
            .retry_base = std::chrono::milliseconds(500)};
        request.records.trash = &trash;
        auto outcome = engine::install_build(request);
        took = seconds_since(start);
        if (!outcome)
            std::fprintf(stderr, "install failed: %s\n", outcome.error().message.c_str());
        downloaded = outcome ? outcome->bytes_downloaded : 0;
        ok = outcome.has_value();
    } else if (args[0] == "verify" && args.size() == 2) {
        engine::NullProgress quiet;
        auto damaged = engine::verify_installed_files(layout.where, layout.product, quiet, {});
        ok = damaged && damaged->empty();
        took = seconds_since(start);
    } else {
        return 2;
    }
    trash.wait_until_emptied();
    const double cleanup = seconds_since(start) - took;
    std::printf("%f %lu %lu %d %ld %f %f %f\n", took, written_bytes() - before, downloaded,
                ok ? 1 : 0, bench::status_kb("VmHWM:"), steps->fetched(), steps->staged(), cleanup);
    return 0;
}

void bench_on(const fs::path& base, std::size_t total_mib, int files, int samples) {
    const fs::path root = bench::run_folder(base, "lt-install-bench-");
    const fs::path source = root / "source";
    const std::uint64_t total = static_cast<std::uint64_t>(total_mib) << 20;
    const std::size_t per_file = total / static_cast<std::uint64_t>(files);
    const fs::path chunks = root / "serve" / "chunks";
    const fs::path manifest_file = root / "manifest.json";
    fs::create_directories(chunks);
    // Generating and publishing happen in a child, so that this process stays small.
    auto publish = [&] {
        return in_child([&] {
            auto built =
                publish::publish_build({source, bench_key(), engine::max_chunk_size, 1}, chunks);
            if (!built) {
                std::fprintf(stderr, "publish failed: %s\n", built.error().message.c_str());
                return false;
            }
            std::string text;
            model::serialize_manifest(text, *built);
            return write_file_atomically(manifest_file, text).has_value();
        });
    };
    auto read_manifest = [&] {
        return model::parse_manifest(read_file(manifest_file).value_or(""));
    };
    in_child([&] {
        for (int i = 0; i < files; ++i) {
            const char* target = i % 3 == 0   ? "Applications/Demo"
                                 : i % 3 == 1 ? "VST3/Demo.vst3"
                                              : "CLAP";
            fill_random(source / target / ("f" + std::to_string(i) + ".bin"),
                        per_file + static_cast<std::size_t>(i % 7) * 4096,
                        static_cast<std::uint64_t>(i));
        }
        return true;
    });
    publish();
    auto manifest = read_manifest();
    if (!manifest) {
        std::fprintf(stderr, "no manifest: %s\n", manifest.error().message.c_str());
        return;
    }
    const fs::path first_file = root / "manifest-1.0.0.json";
    fs::rename(manifest_file, first_file);

    // The update's build: 1% of the files change in one small region each.
    int changed = std::max(1, files / 100);
    for (int i = 0; i < changed; ++i) {
        const char* target = i % 3 == 0   ? "Applications/Demo"
                             : i % 3 == 1 ? "VST3/Demo.vst3"
                                          : "CLAP";
        fs::path file = source / target / ("f" + std::to_string(i) + ".bin");
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        f << "changed";
    }
    publish();
    auto v2 = read_manifest();
    if (!v2) {
        std::fprintf(stderr, "no manifest: %s\n", v2.error().message.c_str());
        return;
    }
    std::set<std::string> old_ids, new_ids;
    for (const auto& f : manifest->files)
        for (const auto& c : f.chunks) old_ids.insert(c.id);
    std::uint64_t changed_bytes = 0;
    for (const auto& f : v2->files)
        for (const auto& c : f.chunks)
            if (!old_ids.contains(c.id) && new_ids.insert(c.id).second)
                changed_bytes += c.size;

    devserver::DevServer server({root / "serve", {}, json::Value::array()});
    if (!server.start(0))
        return;
    const std::string chunk_base = server.url() + "/chunks/";
    const Layout layout(root);
    fs::create_directories(root / "curl");
    {
        std::ofstream config(root / "curl.cfg");
        std::set<std::string> ids;
        for (const auto& f : manifest->files)
            for (const auto& c : f.chunks)
                if (ids.insert(c.id).second)
                    config << "url = \"" << chunk_base << c.id << "\"\noutput = \""
                           << (root / "curl" / c.id).string() << "\"\n";
    }
    const std::string load_before = load_text();

    // Samples taken in turn, each the tools' steps and then the jobs, so that a moment the
    // machine is busy falls on both sides alike; the figures are the medians of the samples,
    // each ratio of one sample's sides.
    struct Sample {
        double curl = 0, cp1 = 0, cp2 = 0, b3a = 0, b3b = 0, b3_installed = 0;
        JobResult full, update, verify;
        std::string load;
        double tools() const { return curl + cp1 + cp2 + b3a + b3b; }
    };
    std::vector<Sample> taken;
    const double mb = static_cast<double>(total) / 1e6;
    std::printf("\n== %s: %d files, %.0f MB, %d samples in turn ==\n", base.c_str(), files, mb,
                samples);
    for (int i = 0; i < samples; ++i) {
        Sample x;
        // The designed steps by standard tools.
        x.curl = run_shell("curl --silent --fail --parallel --parallel-max 8 --config '" +
                           (root / "curl.cfg").string() + "' 2>/dev/null");
        x.cp1 = run_shell("cp -r '" + source.string() + "' '" + (root / "copy1").string() + "'");
        x.cp2 = run_shell("cp -r '" + (root / "copy1").string() + "' '" +
                          (root / "copy2").string() + "'");
        const std::string b3 =
            "find '" + (root / "copy2").string() + "' -type f -print0 | xargs -0 b3sum > /dev/null";
        x.b3a = run_shell(b3);
        x.b3b = run_shell(b3);
        fs::remove_all(root / "curl");
        fs::create_directories(root / "curl");
        fs::remove_all(root / "copy1");
        fs::remove_all(root / "copy2");

        // The jobs, each on what the one before left: a fresh install, the update, a verify.
        fs::remove_all(layout.installed);
        fs::remove_all(root / "data");
        x.full = run_job({"install", root.string(), first_file.string(), "1.0.0", chunk_base});
        x.update = run_job({"install", root.string(), manifest_file.string(), "1.0.1", chunk_base});
        x.verify = run_job({"verify", root.string()});
        x.b3_installed = run_shell("find '" + layout.installed.string() +
                                   "' -type f -print0 | xargs -0 b3sum > /dev/null");
        x.load = load_text();
        std::printf(
            "sample %d: tools %.2f s (curl %.2f, cp -r %.2f + %.2f, b3sum %.2f + %.2f), "
            "install %.2f s, update %.2f s, verify %.2f s against b3sum %.2f s; load %s\n",
            i + 1, x.tools(), x.curl, x.cp1, x.cp2, x.b3a, x.b3b, x.full.seconds, x.update.seconds,
            x.verify.seconds, x.b3_installed, x.load.c_str());
        std::fflush(stdout);
        taken.push_back(std::move(x));
    }
    const std::string load_after = load_text();
    auto med = [&](auto f) {
        std::vector<double> values;
        for (const Sample& x : taken) values.push_back(f(x));
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };

    std::printf("load average before %s, after %s; medians of the samples\n", load_before.c_str(),
                load_after.c_str());
    std::printf("%-44s %10s %10s\n", "", "seconds", "ratio");
    std::printf("%-44s %10.2f\n", "curl --parallel (chunks)", med([](auto& x) { return x.curl; }));
    std::printf("%-44s %10.2f\n", "cp -r twice", med([](auto& x) { return x.cp1 + x.cp2; }));
    std::printf("%-44s %10.2f\n", "b3sum twice", med([](auto& x) { return x.b3a + x.b3b; }));
    std::printf("%-44s %10.2f %10.2f  (goal <= 1.0)\n", "full install / tools' sum",
                med([](auto& x) { return x.full.seconds; }),
                med([](auto& x) { return x.full.seconds / x.tools(); }));
    std::printf("%-44s %10s %10s\n", "  download / staging / placement", "",
                three_figures(med([](auto& x) { return x.full.fetching; }),
                              med([](auto& x) { return x.full.staging - x.full.fetching; }),
                              med([](auto& x) { return x.full.seconds - x.full.staging; }))
                    .c_str());
    std::printf("%-44s %10.2f\n", "  clean-up after the job (in the background)",
                med([](auto& x) { return x.full.cleanup; }));
    std::printf("%-44s %10s %10.2f  (goal <= 3.05)\n", "bytes written / bytes installed", "",
                med([&](auto& x) {
                    return static_cast<double>(x.full.written) / static_cast<double>(total);
                }));
    std::printf("%-44s %10s %10.2f  (goal <= 1.05)\n", "update downloaded / changed chunks", "",
                med([&](auto& x) {
                    return static_cast<double>(x.update.downloaded) /
                           static_cast<double>(changed_bytes);
                }));
    std::printf("%-44s %10.2f %10.3f  (goal <= 0.1)\n", "update time / full install",
                med([](auto& x) { return x.update.seconds; }),
                med([](auto& x) { return x.update.seconds / x.full.seconds; }));
    std::printf("%-44s %10.2f %10.2f  (goal >= 1.0)\n", "verify throughput / b3sum's",
                med([](auto& x) { return x.verify.seconds; }),
                med([](auto& x) { return x.b3_installed / x.verify.seconds; }));
    auto peak_mb = [&](auto f) { return std::to_string(static_cast<long>(med(f)) / 1024); };
    std::printf("%-44s %10s %10s  (goal <= 100)\n", "peak RSS (MB): full / update / verify", "",
                (peak_mb([](auto& x) { return static_cast<double>(x.full.peak_kb); }) + " / " +
                 peak_mb([](auto& x) { return static_cast<double>(x.update.peak_kb); }) + " / " +
                 peak_mb([](auto& x) {
                     return static_cast<double>(x.verify.peak_kb);
                 })).c_str());
    std::printf("%-44s %10s %10s\n", "CPU seconds: full / update / verify", "",
                three_figures(med([](auto& x) { return x.full.cpu; }),
                              med([](auto& x) { return x.update.cpu; }),
                              med([](auto& x) { return x.verify.cpu; }))
                    .c_str());
    for (const Sample& x : taken)
        if (!x.full.ok || !x.update.ok || !x.verify.ok) {
            std::printf("(a job failed: see above)\n");
            break;
        }
    server.stop();
    fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--job")
        return job_main(std::vector<std::string>(argv + 2, argv + argc));
    std::size_t mib = 2048;
    int files = 300;
    fs::path disk = "/var/tmp";
    int samples = 3;
    bool tmpfs = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("--mib="))
            mib = std::stoul(arg.substr(6));
        else if (arg.starts_with("--files="))
            files = std::stoi(arg.substr(8));
        else if (arg.starts_with("--disk="))
            disk = arg.substr(7);
        else if (arg.starts_with("--samples="))
            samples = std::max(1, std::stoi(arg.substr(10)));
        else if (arg == "--disk-only")
            tmpfs = false;
    }
    bench_on(disk, mib, files, samples);
    if (tmpfs && fs::exists("/dev/shm"))
        bench_on("/dev/shm", mib, files, samples);
    return 0;
}
