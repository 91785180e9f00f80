// Chunk decoding and chunk download.
//
// 1. open_sealed_chunk on 4 MiB chunks against the same bytes through its three steps alone
//    (AES-256-GCM, zstd, BLAKE3), per core; the summary compares the decode's time with the
//    three steps added up (goal: at most 1.25 times).
// 2. Downloading a 1 GiB build's chunks from loomtide-devserver's chunk store on 127.0.0.1 with
//    download_chunks against `curl --parallel` fetching the same URLs (goal: at least 80%).
//
// Run: build/release/bench/lt_depot_bench [--download-mib=N] [benchmark flags]

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "client/engine/chunk_download.h"
#include "client/engine/sealed_chunk.h"
#include "client/http/chunk_fetcher.h"
#include "core/fs.h"
#include "core/hash.h"
#include "tools/devserver/devserver.h"
#include "tools/publish/seal.h"

namespace {

namespace fs = std::filesystem;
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

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_download_comparison(std::size_t mib) {
    const fs::path shm = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path root = shm / ("lt_depot_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "chunks");
    const ContentKey key = bench_key();

    const std::size_t count = std::max<std::size_t>(1, mib / 4);
    std::printf("\nsealing %zu chunks of 4 MiB (%zu MiB) ...\n", count, count * 4);
    std::vector<lt::model::ChunkRef> refs(count);
    fs::create_directories(root / "chunks");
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

    // The dev server itself, on a data folder that holds only these chunks.
    std::ofstream(root / "accounts.json") << "[]";
    std::ofstream(root / "products.json") << "[]";
    auto data = lt::devserver::load_sample_data(root);
    if (!data) {
        std::printf("dev server data: %s\n", data.error().message.c_str());
        return;
    }
    lt::devserver::DevServer server(std::move(*data));
    if (!server.start()) {
        std::printf("dev server did not start\n");
        return;
    }
    const std::string base = server.url() + "/chunks/";

    // Warm the page cache of the store once, so both sides read it from memory.
    for (const auto& ref : refs) (void)lt::read_file(root / "chunks" / ref.id);

    auto client = lt::http::HttpClient::create(lt::http::HttpClientOptions{});
    if (!client) {
        std::printf("no HTTP client: %s\n", client.error().c_str());
        return;
    }
    lt::http::HttpChunkFetcher fetcher(*client);
    auto ours = [&]() -> double {
        fs::remove_all(root / "cache");
        fs::create_directories(root / "cache");
        lt::engine::ChunkDownloads job{.fetcher = fetcher,
                                       .base_url = base,
                                       .key = key,
                                       .cache_dir = root / "cache",
                                       .stop = {},
                                       .progress = nullptr,
                                       .retry_base = std::chrono::milliseconds(500),
                                       .wait = nullptr,
                                       .stall_timeout = std::chrono::seconds(60)};
        const auto start = std::chrono::steady_clock::now();
        auto result = lt::engine::download_chunks(job, refs);
        const double s = seconds_since(start);
        if (!result) {
            std::printf("download failed: %s\n", result.error().message.c_str());
            return 0;
        }
        return s;
    };
    auto curl = [&]() -> double {
        fs::remove_all(root / "curl");
        fs::create_directories(root / "curl");
        {
            std::ofstream config(root / "curl.cfg");
            for (const auto& ref : refs)
                config << "url = \"" << base << ref.id << "\"\noutput = \""
                       << (root / "curl" / ref.id).string() << "\"\n";
        }
        const std::string cmd = "curl --silent --fail --parallel --parallel-max 8 --config '" +
                                (root / "curl.cfg").string() + "' 2>/dev/null";
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(cmd.c_str());
        const double s = seconds_since(start);
        return rc == 0 ? s : 0;
    };

    double best_ours = 1e9, best_curl = 1e9;
    for (int round = 0; round < 3; ++round) {
        const double a = ours(), b = curl();
        if (a > 0)
            best_ours = std::min(best_ours, a);
        if (b > 0)
            best_curl = std::min(best_curl, b);
    }
    const double mb = static_cast<double>(count * chunk_bytes) / 1e6;
    std::printf("\ndownload of %zu chunks from 127.0.0.1, 8 at a time, best of 3:\n", count);
    std::printf("%-40s %10s %10s\n", "", "seconds", "MB/s");
    std::printf("%-40s %10.3f %10.1f\n", "download_chunks (fetch, open, cache)", best_ours,
                mb / best_ours);
    std::printf("%-40s %10.3f %10.1f\n", "curl --parallel --parallel-max 8", best_curl,
                mb / best_curl);
    std::printf("ratio %.0f%% of curl's throughput %s\n", 100.0 * best_curl / best_ours,
                best_curl / best_ours >= 0.8 ? "(goal met: >= 80%)" : "(goal: >= 80%)");

    server.stop();
    fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t download_mib = 1024;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--download-mib=", 0) == 0)
            download_mib = std::stoul(arg.substr(15));
        else
            rest.push_back(argv[i]);
    }
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    print_decode_summary(collector);
    if (download_mib > 0)
        run_download_comparison(download_mib);
    benchmark::Shutdown();
    return 0;
}
