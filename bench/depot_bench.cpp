// Chunk decoding and chunk download.
//
// 1. open_sealed_chunk on 4 MiB chunks against the same bytes through its three steps alone
//    (AES-256-GCM, zstd, BLAKE3), per core; the summary compares the decode's time with the
//    three steps added up (goal: at most 1.25 times).
// 2. Downloading a 1 GiB build's chunks from the loomtide-devserver program on 127.0.0.1 with
//    download_chunks, cold (a fresh process) and warm, against 8 curl processes and aria2c
//    fetching the same URLs (goal: cold at least as fast as the 8 curls), and the client's CPU
//    time against the 8 curls' plus that of opening the same frames alone (goal: at most 1.1
//    times, cold within 5% of warm; the cold process's start and exit, which a process of any
//    curl-based client pays, and its job alone are given apart). Each figure is the median of
//    the rounds, each round's side against the same round's curls. See below.
//
// Run: build/release/bench/lt_depot_bench [--download-mib=N] [--rounds=N] [--cpus=0,1,...]
//      [benchmark flags] (--benchmark_filter=none skips the decoding part; --cpus keeps the
//      download part, the chunk store and the curl processes included, on those processors, as
//      on a machine with that many cores)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "client/engine/chunk_download.h"
#include "client/engine/sealed_chunk.h"
#include "client/http/chunk_fetcher.h"
#include "core/fs.h"
#include "core/hash.h"
#include "tools/publish/seal.h"

namespace {

namespace fs = std::filesystem;
using lt::bench::cpu_seconds;
using lt::bench::load_text;
using lt::bench::seconds_since;
using lt::engine::ContentKey;

constexpr std::size_t chunk_bytes = lt::engine::max_chunk_size;

ContentKey bench_key() {
    ContentKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return key;
}

// "structured": tokens from a small vocabulary with random numbers between them, which zstd
// packs about 2:1 like program files and resources; "random": stored raw by zstd.
std::string make_content(bool structured, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out;
    out.reserve(chunk_bytes);
    if (structured) {
        std::vector<std::string> words(512);
        for (auto& w : words) {
            w.resize(3 + gen() % 12);
            for (auto& c : w) c = static_cast<char>(gen() % 256);
        }
        while (out.size() < chunk_bytes) {
            out += words[gen() % words.size()];
            const auto noise = gen();
            out.append(reinterpret_cast<const char*>(&noise), 1 + noise % 3);
        }
        out.resize(chunk_bytes);
    } else {
        out.resize(chunk_bytes);
        for (auto& c : out) c = static_cast<char>(gen());
    }
    return out;
}

struct Sample {
    std::string plain, id, frame, compressed, ciphertext;  // ciphertext: frame minus version byte
};

const Sample& sample(bool structured) {
    static std::map<bool, Sample> samples;
    auto it = samples.find(structured);
    if (it != samples.end())
        return it->second;
    Sample s;
    s.plain = make_content(structured, structured ? 1 : 2);
    s.id = lt::blake3_hex(lt::as_bytes(s.plain));
    s.frame = lt::publish::seal_chunk(bench_key(), s.id, s.plain);
    s.ciphertext = s.frame.substr(1);
    s.compressed.resize(ZSTD_compressBound(s.plain.size()));
    s.compressed.resize(
        ZSTD_compress(s.compressed.data(), s.compressed.size(), s.plain.data(), s.plain.size(), 3));
    return samples.emplace(structured, std::move(s)).first->second;
}

void BM_OpenSealedChunk(benchmark::State& state) {
    const Sample& s = sample(state.range(0) != 0);
    const ContentKey key = bench_key();
    std::string plain;  // reused, as chunk download does
    for (auto _ : state) {
        if (!lt::engine::open_sealed_chunk_into(key, s.id, s.frame, plain))
            state.SkipWithError("frame did not open");
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.plain.size()));
}

// The decryption step alone, including the copy of the sealed part that decoding makes.
void BM_AesGcm(benchmark::State& state) {
    const Sample& s = sample(state.range(0) != 0);
    const ContentKey key = bench_key();
    const auto nonce = lt::engine::chunk_nonce(key, s.id);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    for (auto _ : state) {
        std::string buf = s.ciphertext;
        auto* data = reinterpret_cast<unsigned char*>(buf.data());
        const int n = static_cast<int>(buf.size() - 16);
        int len = 0;
        EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr);
        EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(s.id.data()),
                          static_cast<int>(s.id.size()));
        EVP_DecryptUpdate(ctx.get(), data, &len, data, n);
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, data + n);
        if (EVP_DecryptFinal_ex(ctx.get(), data + n, &len) != 1)
            state.SkipWithError("tag did not verify");
        benchmark::DoNotOptimize(buf);
    }
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.plain.size()));
}

void BM_Zstd(benchmark::State& state) {
    const Sample& s = sample(state.range(0) != 0);
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    for (auto _ : state) {
        std::string out(chunk_bytes, '\0');
        std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), s.compressed.data(),
                                            s.compressed.size());
        if (ZSTD_isError(n))
            state.SkipWithError("zstd failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.plain.size()));
}

void BM_Blake3(benchmark::State& state) {
    const Sample& s = sample(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(lt::blake3_hex(lt::as_bytes(s.plain)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.plain.size()));
}

BENCHMARK(BM_OpenSealedChunk)->ArgName("structured")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesGcm)->ArgName("structured")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zstd)->ArgName("structured")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blake3)->ArgName("structured")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times_;
};

void print_decode_summary(const Collector& c) {
    if (c.times_.empty())
        return;  // filtered out
    std::printf("\nopen_sealed_chunk against its steps (4 MiB chunks, one core):\n");
    std::printf("%-12s %10s %10s %10s %10s %10s %8s\n", "content", "open GB/s", "AES GB/s",
                "zstd GB/s", "BLAKE3 GB/s", "sum GB/s", "ratio");
    for (const char* arg : {"1", "0"}) {
        auto time = [&](const char* name) {
            auto it = c.times_.find(std::string(name) + "/structured:" + arg);
            return it == c.times_.end() ? 0.0 : it->second;  // ms per chunk
        };
        const double open = time("BM_OpenSealedChunk"), aes = time("BM_AesGcm"),
                     zstd = time("BM_Zstd"), b3 = time("BM_Blake3");
        const double sum = aes + zstd + b3;
        auto gbps = [](double ms) { return ms > 0 ? chunk_bytes / (ms * 1e6) : 0.0; };
        std::printf("%-12s %10.2f %10.2f %10.2f %10.2f %10.2f %7.2fx %s\n",
                    arg[0] == '1' ? "structured" : "random", gbps(open), gbps(aes), gbps(zstd),
                    gbps(b3), gbps(sum), sum > 0 ? open / sum : 0.0,
                    sum > 0 && open <= 1.25 * sum ? "(goal met: <= 1.25x)" : "(goal: <= 1.25x)");
    }
}

// ---- download ------------------------------------------------------------------------------
//
// The chunk store is the loomtide-devserver program on 127.0.0.1, started once for every side.
// Each round times, on the same URLs into an emptied folder:
//   cold    a fresh process (this program with --fetch-chunks) that creates the HTTP client
//           and runs download_chunks once, as a user's first job after starting the launcher;
//           timed from its start to its exit, like the curl and aria2c processes;
//   warm    download_chunks in this process with one HTTP client kept across rounds (its
//           connections open, its threads' buffers grown);
//   curl    8 curl processes, 32 URLs each (xargs -P8 -n32 curl), writing files;
//   aria2c  one aria2c process, 8 downloads at a time.
// Every side of ours fetches, opens (AES-256-GCM, zstd, BLAKE3) and caches each chunk; the
// peers only store the sealed frames.

// Wall and CPU (user + system, of every thread and waited-for child) seconds of one run; 0
// wall seconds when it failed.
struct Timing {
    double wall = 0;
    double cpu = 0;
};

// Runs argv in `cwd` and waits for it.
Timing run_timed(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
        return {};
    const double wall = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return {wall, cpu_seconds(usage)};
}

// The chunk store program, stopped when this goes out of scope.
class DevServerProcess {
public:
    explicit DevServerProcess(const fs::path& data) {
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(LT_DEVSERVER_PROGRAM, LT_DEVSERVER_PROGRAM, "--data", data.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        const std::string prefix = "listening on ";
        if (line.rfind(prefix, 0) == 0)
            url_ = line.substr(prefix.size());
    }
    ~DevServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& url() const { return url_; }

private:
    pid_t pid_ = -1;
    std::string url_;
};

// Downloads the chunks listed in `list` ("<id> <size>" lines) once, into `cache`: the body of
// the cold side, in a process of its own. With `report`, writes there the CPU seconds of the
// first job alone, measured inside the process: the cold process less its start and exit.
int fetch_chunks_once(const std::string& base, const fs::path& list, const fs::path& cache,
                      const char* report) {
    std::vector<lt::model::ChunkRef> refs;
    {
        std::ifstream in(list);
        std::string id;
        std::uint32_t size = 0;
        while (in >> id >> size) refs.push_back({id, 0, size});
    }
    auto client = lt::http::HttpClient::create(lt::http::HttpClientOptions{});
    if (!client)
        return 1;
    lt::http::HttpChunkFetcher fetcher(*client);
    lt::engine::ChunkDownloads job{.fetcher = fetcher,
                                   .base_url = base,
                                   .key = bench_key(),
                                   .cache_dir = cache,
                                   .stop = {},
                                   .progress = nullptr,
                                   .retry_base = std::chrono::milliseconds(500),
                                   .wait = nullptr,
                                   .stall_timeout = std::chrono::seconds(60)};
    // LT_BENCH_JOBS=n repeats the job in this process, with each one's time and page faults on
    // standard error: how a first job differs from the next.
    const char* jobs_env = std::getenv("LT_BENCH_JOBS");
    const int jobs = jobs_env != nullptr ? std::max(1, std::atoi(jobs_env)) : 1;
    for (int j = 0; j < jobs; ++j) {
        if (j > 0) {
            fs::remove_all(cache);
            fs::create_directories(cache);
        }
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        auto result = lt::engine::download_chunks(job, refs);
        const double s = seconds_since(start);
        ::getrusage(RUSAGE_SELF, &after);
        if (!result) {
            std::fprintf(stderr, "download failed: %s\n", result.error().message.c_str());
            return 1;
        }
        if (jobs_env != nullptr)
            std::fprintf(stderr, "job %d: %.3f s, %.3f CPU s, %ld page faults\n", j + 1, s,
                         cpu_seconds(after) - cpu_seconds(before),
                         after.ru_minflt - before.ru_minflt);
        if (j == 0 && report != nullptr)
            std::ofstream(report) << cpu_seconds(after) - cpu_seconds(before) << "\n";
    }
    return 0;
}

// CPU seconds of opening every frame of `refs` on one thread, the frames read beforehand: the
// work a download must do besides what curl does.
double open_frames_cpu(const fs::path& store, const std::vector<lt::model::ChunkRef>& refs,
                       const ContentKey& key) {
    std::vector<std::string> frames;
    frames.reserve(refs.size());
    for (const auto& ref : refs) frames.push_back(lt::read_file(store / ref.id).value_or(""));
    auto thread_cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    std::string plain;
    const double start = thread_cpu();
    for (std::size_t i = 0; i < refs.size(); ++i)
        if (!lt::engine::open_sealed_chunk_into(key, refs[i].id, frames[i], plain))
            return 0;
    return thread_cpu() - start;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool have_program(const char* name) {
    return run_timed({"sh", "-c", std::string("command -v ") + name}).wall > 0;
}

// Keeps this process and every process it starts on `cpus` ("0,1,4"); false when the list is
// not understood or the kernel refuses it.
bool keep_to_cpus(const std::string& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t at = 0;
    while (at < cpus.size()) {
        const std::size_t end = std::min(cpus.find(',', at), cpus.size());
        const std::string one = cpus.substr(at, end - at);
        if (one.empty() || one.find_first_not_of("0123456789") != std::string::npos ||
            one.size() > 4 || std::stoi(one) >= CPU_SETSIZE)
            return false;
        CPU_SET(std::stoi(one), &set);
        at = end + 1;
    }
    return CPU_COUNT(&set) > 0 && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

int usable_cpus() {
    cpu_set_t set;
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

void run_download_comparison(std::size_t mib, int rounds, bool keep) {
    const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path root = lt::bench::run_folder(shm, "lt_depot_bench_");
    fs::create_directories(root / "chunks");
    const ContentKey key = bench_key();

    const std::size_t count = std::max<std::size_t>(1, mib / 4);
    std::printf("\nsealing %zu chunks of 4 MiB (%zu MiB) ...\n", count, count * 4);
    std::vector<lt::model::ChunkRef> refs(count);
    {
        std::vector<std::jthread> workers;
        const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (std::size_t i = t; i < count; i += threads) {
                    std::string plain = make_content(i % 2 == 0, static_cast<unsigned>(i + 100));
                    const std::string id = lt::blake3_hex(lt::as_bytes(plain));
                    std::ofstream(root / "chunks" / id, std::ios::binary)
                        << lt::publish::seal_chunk(key, id, plain, 1);
                    refs[i] = lt::model::ChunkRef{id, 0, static_cast<std::uint32_t>(plain.size())};
                }
            });
        }
    }
    std::uint64_t frame_bytes = 0;
    for (const auto& ref : refs) frame_bytes += fs::file_size(root / "chunks" / ref.id);

    // The dev server program on a data folder that holds only these chunks.
    std::ofstream(root / "accounts.json") << "[]";
    std::ofstream(root / "products.json") << "[]";
    DevServerProcess server(root);
    if (server.url().empty()) {
        std::printf("loomtide-devserver did not start\n");
        fs::remove_all(root);
        return;
    }
    const std::string base = server.url() + "/chunks/";
    {
        std::ofstream urls(root / "urls.txt");
        std::ofstream list(root / "list.txt");
        for (const auto& ref : refs) {
            urls << base << ref.id << "\n";
            list << ref.id << " " << ref.size << "\n";
        }
    }
    // Warm the page cache of the store once, so every side reads it from memory.
    for (const auto& ref : refs) (void)lt::read_file(root / "chunks" / ref.id);

    auto fresh = [&](const char* name) {
        fs::remove_all(root / name);
        fs::create_directories(root / name);
        return root / name;
    };
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path report = root / "cold-job.txt";
    auto cold = [&] {
        const fs::path cache = fresh("cold");
        return run_timed({self, "--fetch-chunks", base, (root / "list.txt").string(),
                          cache.string(), report.string()});
    };
    // The same process with nothing to fetch: what starting and ending it costs.
    std::ofstream(root / "none.txt").flush();
    auto start_and_exit = [&] {
        const fs::path cache = fresh("none");
        return run_timed(
            {self, "--fetch-chunks", base, (root / "none.txt").string(), cache.string()});
    };

    auto client = lt::http::HttpClient::create(lt::http::HttpClientOptions{});
    if (!client) {
        std::printf("no HTTP client: %s\n", client.error().message.c_str());
        return;
    }
    lt::http::HttpChunkFetcher fetcher(*client);
    auto warm = [&]() -> Timing {
        const fs::path cache = fresh("warm");
        lt::engine::ChunkDownloads job{.fetcher = fetcher,
                                       .base_url = base,
                                       .key = key,
                                       .cache_dir = cache,
                                       .stop = {},
                                       .progress = nullptr,
                                       .retry_base = std::chrono::milliseconds(500),
                                       .wait = nullptr,
                                       .stall_timeout = std::chrono::seconds(60)};
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        auto result = lt::engine::download_chunks(job, refs);
        const double s = seconds_since(start);
        ::getrusage(RUSAGE_SELF, &after);
        if (!result) {
            std::printf("download failed: %s\n", result.error().message.c_str());
            return {};
        }
        return {s, cpu_seconds(after) - cpu_seconds(before)};
    };
    const std::string urls = (root / "urls.txt").string();
    const bool have_curl = have_program("curl"), have_aria2c = have_program("aria2c");
    auto curl = [&]() -> Timing {
        if (!have_curl)
            return {};
        const fs::path dir = fresh("curl");
        return run_timed(
            {"sh", "-c", "xargs -P8 -n32 curl --silent --fail --remote-name-all < '" + urls + "'"},
            dir);
    };
    auto aria2c = [&]() -> Timing {
        if (!have_aria2c)
            return {};
        const fs::path dir = fresh("aria2c");
        return run_timed({"aria2c", "--quiet", "--max-concurrent-downloads=8",
                          "--file-allocation=none", "--allow-overwrite=true",
                          "--auto-file-renaming=false", "--dir=" + dir.string(),
                          "--input-file=" + urls});
    };

    (void)warm();  // the kept client's connections and buffers: what "warm" means
    const std::string load_before = load_text();
    struct Side {
        const char* label;
        std::function<Timing()> run;
        std::vector<Timing> rounds;  // wall 0 where the side failed or was not run
    };
    Side sides[] = {{"ours, cold: fresh process, first job", cold, {}},
                    {"ours, warm: client kept across jobs", warm, {}},
                    {"curl: 8 processes (xargs -P8 -n32 curl)", curl, {}},
                    {"aria2c: one process, 8 at a time", aria2c, {}}};
    const Side& curls = sides[2];
    std::vector<double> open_cpu;      // each round's opening of the frames alone
    std::vector<double> cold_job_cpu;  // each round's cold job alone, inside its process
    std::vector<double> start_cpu;     // each round's start and exit of the cold process alone
    // Every figure is the median of each round's against the same round's: a side's best round
    // set beside another side's best would pair moments the machine was not alike.
    std::printf("\neach round's seconds (cold against the same round's curls):\n");
    for (int round = 0; round < rounds; ++round) {
        for (auto& side : sides) {
            // The dev server serves each connection on one of its few threads until the
            // connection has been idle for a second: a side that starts sooner after another
            // waits for threads still held by the other side's idle connections.
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            side.rounds.push_back(side.run());
            if (&side == &sides[0] && side.rounds.back().wall > 0) {
                double job = 0;
                std::ifstream(report) >> job;
                cold_job_cpu.push_back(job);
            }
        }
        const double cold_wall = sides[0].rounds.back().wall;
        const double curl_wall = curls.rounds.back().wall;
        std::printf("round %d: cold %.3f, warm %.3f, curl %.3f", round + 1, cold_wall,
                    sides[1].rounds.back().wall, curl_wall);
        if (cold_wall > 0 && curl_wall > 0)
            std::printf(" (cold at %.0f%%)", 100.0 * curl_wall / cold_wall);
        std::printf(", load %s\n", load_text().c_str());
        std::fflush(stdout);
        start_cpu.push_back(start_and_exit().cpu);
        open_cpu.push_back(open_frames_cpu(root / "chunks", refs, key));
    }
    const std::string load_after = load_text();

    // The median over the rounds where both `a` and `b` ran of f(a's round, b's round, round);
    // 0 when there was none.
    auto paired = [&](const Side& a, const Side& b, auto f) {
        std::vector<double> values;
        for (int r = 0; r < rounds; ++r)
            if (a.rounds[r].wall > 0 && b.rounds[r].wall > 0)
                values.push_back(f(a.rounds[r], b.rounds[r], r));
        return values.empty() ? 0.0 : median(values);
    };
    auto alone = [&](const Side& a, auto f) {
        return paired(a, a, [&](auto& t, auto&, int) { return f(t); });
    };

    const double mb = static_cast<double>(count * chunk_bytes) / 1e6;
    std::printf(
        "\ndownload of %zu chunks (%.0f MB of content, %.0f MB of frames) from "
        "loomtide-devserver on 127.0.0.1, median of %d rounds\n",
        count, mb, static_cast<double>(frame_bytes) / 1e6, rounds);
    std::printf("load average before %s, after %s; on %d processors\n", load_before.c_str(),
                load_after.c_str(), usable_cpus());
    std::printf("%-44s %9s %9s %12s %9s\n", "", "seconds", "MB/s", "vs 8 curls", "CPU s");
    for (const auto& side : sides) {
        const double wall = alone(side, [](const Timing& t) { return t.wall; });
        if (wall <= 0) {
            std::printf("%-44s %9s %9s %12s %9s\n", side.label, "-", "-", "(not run)", "-");
            continue;
        }
        const double share = paired(
            side, curls, [](const Timing& t, const Timing& c, int) { return c.wall / t.wall; });
        char ratio[32] = "-";
        if (share > 0)
            std::snprintf(ratio, sizeof ratio, "%.0f%%", 100.0 * share);
        std::printf("%-44s %9.3f %9.0f %12s %9.2f\n", side.label, wall, mb / wall, ratio,
                    alone(side, [](const Timing& t) { return t.cpu; }));
    }
    std::printf(
        "(seconds, CPU s: the median round's; vs 8 curls: the median of each round's "
        "curls against the same round's side)\n");
    std::printf("(CPU s: the client side only; the chunk store's work is not counted)\n");
    // The floor of a round: its curls' CPU plus opening its frames alone.
    auto over_floor = [&](const Timing& t, const Timing& c, int r) {
        return open_cpu[r] > 0 ? t.cpu / (c.cpu + open_cpu[r]) : 0.0;
    };
    const double cold_over_floor = paired(sides[0], curls, over_floor);
    if (cold_over_floor > 0) {
        std::printf(
            "\nclient CPU against the same round's 8 curls' plus opening the frames alone "
            "(%.2f s and %.2f s at the median), median of %d rounds:\n",
            alone(curls, [](const Timing& t) { return t.cpu; }), median(open_cpu), rounds);
        std::printf("%-44s %9.2f %12.2f  (goal <= 1.1)\n", "ours, cold: CPU s, ratio",
                    alone(sides[0], [](const Timing& t) { return t.cpu; }), cold_over_floor);
        std::printf("%-44s %9.2f %12.2f\n", "ours, warm: CPU s, ratio",
                    alone(sides[1], [](const Timing& t) { return t.cpu; }),
                    paired(sides[1], curls, over_floor));
        std::printf("%-44s %9s %12.2f  (goal <= 1.05)\n", "cold CPU / warm CPU", "",
                    paired(sides[0], sides[1],
                           [](const Timing& c, const Timing& w, int) { return c.cpu / w.cpu; }));
        // Where a cold process's extra CPU goes: its start and exit (loading and relocating
        // its libraries), which a running launcher never pays again, and its first job.
        if (!cold_job_cpu.empty() && !start_cpu.empty()) {
            const double job = median(cold_job_cpu);
            std::printf("%-44s %9.2f\n", "  of it, starting and ending the process",
                        median(start_cpu));
            std::printf("%-44s %9.2f %12.2f  (a running launcher's first job)\n",
                        "  of it, the job alone: CPU s, / warm", job,
                        job / alone(sides[1], [](const Timing& t) { return t.cpu; }));
        }
    }
    const double cold_share = paired(
        sides[0], curls, [](const Timing& t, const Timing& c, int) { return c.wall / t.wall; });
    if (cold_share > 0)
        std::printf("cold download %s the throughput of 8 curl processes (median of the rounds)\n",
                    cold_share >= 1.0 ? "reaches" : "stays below");
    if (keep)
        std::printf("data kept in %s (chunks/, list.txt, urls.txt)\n", root.c_str());
    else
        fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 5 || argc == 6) && std::string_view(argv[1]) == "--fetch-chunks")
        return fetch_chunks_once(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
    std::size_t download_mib = 1024;
    int rounds = 3;
    bool keep = false;  // leaves the sealed chunks and URL lists for profiling by hand
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--download-mib=", 0) == 0)
            download_mib = std::stoul(arg.substr(15));
        else if (arg == "--keep-data")
            keep = true;
        else if (arg.rfind("--cpus=", 0) == 0) {
            if (!keep_to_cpus(arg.substr(7))) {
                std::fprintf(stderr, "--cpus: a list of processor numbers, such as 0,1\n");
                return 2;
            }
        } else if (arg.rfind("--rounds=", 0) == 0)
            rounds = std::max(1, std::stoi(arg.substr(9)));
        else
            rest.push_back(argv[i]);
    }
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    print_decode_summary(collector);
    if (download_mib > 0)
        run_download_comparison(download_mib, rounds, keep);
    benchmark::Shutdown();
    return 0;
}
