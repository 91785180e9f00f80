// Reading and writing a build manifest of 100,000 files with the data model's own readers and
// writers, and the same manifest inside an install answer (read in two stages). Throughput is
// bytes of JSON text per second; each runs for at least two seconds, since one pass over a
// cold 40 MB buffer says little.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "client/model/install.h"
#include "client/model/manifest.h"

namespace {

constexpr int file_count = 100'000;

std::string hex_id(std::uint64_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s(64, '0');
    for (int i = 63; i >= 48 && n; --i, n >>= 4) s[static_cast<std::size_t>(i)] = hex[n & 15];
    return s;
}

// Files of one to three chunks, paths like a plug-in bundle's.
lt::model::Manifest make_manifest() {
    lt::model::Manifest m;
    m.format = 1;
    m.files.reserve(file_count);
    std::uint64_t next_chunk = 0;
    for (int i = 0; i < file_count; ++i) {
        lt::model::FileEntry f;
        f.path = "VST3/Tandrel.vst3/Contents/Resources/presets/bank_" + std::to_string(i / 100) +
                 "/preset_" + std::to_string(i) + ".fxp";
        f.hash = hex_id(0xfeed0000ull + static_cast<std::uint64_t>(i));
        f.executable = i % 50 == 0;
        int chunks = 1 + i % 3;
        for (int c = 0; c < chunks; ++c) {
            f.chunks.push_back({hex_id(next_chunk++), f.size, 65536});
            f.size += 65536;
        }
        m.files.push_back(std::move(f));
    }
    return m;
}

const lt::model::Manifest& manifest() {
    static const lt::model::Manifest m = make_manifest();
    return m;
}

const std::string& manifest_text() {
    static const std::string text = [] {
        std::string out;
        lt::model::serialize_manifest(out, manifest());
        return out;
    }();
    return text;
}

void BM_ManifestWrite(benchmark::State& state) {
    const std::size_t size = manifest_text().size();  // builds the manifest outside the timing
    std::string out;
    for (auto _ : state) {
        out.clear();
        lt::model::serialize_manifest(out, manifest());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ManifestWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ManifestRead(benchmark::State& state) {
    const std::string& text = manifest_text();
    for (auto _ : state) {
        auto m = lt::model::parse_manifest(text);
        if (!m || m->files.size() != file_count)
            state.SkipWithError("manifest did not read");
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ManifestRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same manifest as the release server sends it: held as values first, then converted.
void BM_InstallAnswerRead(benchmark::State& state) {
    const std::string body =
        R"({"slug":"tandrel","name":"Tandrel","kind":"plugin","channel":"stable",)"
        R"("build_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","version":"1.0.4","platform":"windows",)"
        R"("launch_args":[],"depot_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
        R"("chunk_base_url":"https://chunks.example.test/c/","manifest":)" +
        manifest_text() + "}";
    for (auto _ : state) {
        auto a = lt::model::parse_install(body);
        if (!a || a->manifest.files.size() != file_count)
            state.SkipWithError("install answer did not read");
        benchmark::DoNotOptimize(a);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_InstallAnswerRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
