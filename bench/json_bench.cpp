// Reading and writing a large manifest-shaped document with the JSON layer. Throughput is shown
// as bytes per second of JSON text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace {

// Chunk's fields are filled by sample() with consecutive slices of 262144 bytes, four per file.
struct Chunk {
    std::string id;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

struct File {
    std::string path;
    std::uint64_t size = 0;
    std::string hash;
    bool executable = false;
    std::vector<Chunk> chunks;
};

struct Manifest {
    std::uint32_t format = 0;
    std::vector<File> files;
};

}  // namespace

// Binds Chunk to the JSON layer by key name and member pointer; all three keys are declared
// required.
template <>
struct lt::json::Record<Chunk> {
    static constexpr std::string_view name = "ChunkRef";
    static constexpr auto fields =
        std::tuple{required("id", &Chunk::id), required("offset", &Chunk::offset),
                   required("size", &Chunk::size)};
};
template <>
struct lt::json::Record<File> {
    static constexpr std::string_view name = "FileEntry";
    // Only executable is declared with defaulted, the rest with required. If path were not written
    // first after a file entry's opening brace, the search in text_with_extra_keys would find no
    // match and its text would equal the compact one.
    static constexpr auto fields = std::tuple{
        required("path", &File::path), required("size", &File::size), required("hash", &File::hash),
        defaulted("executable", &File::executable), required("chunks", &File::chunks)};
};
template <>
struct lt::json::Record<Manifest> {
    static constexpr std::string_view name = "Manifest";
    static constexpr auto fields =
        std::tuple{required("format", &Manifest::format), required("files", &Manifest::files)};
};

namespace {

// Character i takes the low four bits of n * 2654435761 + i * 40503, with unsigned wrap-around:
// for n = 0, character 0 is '0' and character 1 is '7', since 40503 & 0xF = 7.
std::string hex_id(std::uint64_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s(64, '0');
    for (std::size_t i = 0; i < 64; ++i) {
        s[i] = hex[(n * 2654435761u + i * 40503u) & 0xF];
    }
    return s;
}

const Manifest& sample() {
    // The static initialiser runs once, on the first call, so the 20,000 files with 4 chunks each
    // are built outside every timed loop and shared by all benchmarks. File f has size f MiB and
    // is executable when f % 7 == 0. Its chunks start at 0, 262144, 524288 and 786432, with ids
    // from hex_id(f * 4 + c).
    static const Manifest m = [] {
        Manifest out{1, {}};
        for (std::uint64_t f = 0; f < 20000; ++f) {
            File file{
                "Plugins/VST3/Tandrel.vst3/Contents/Resources/file-" + std::to_string(f) + ".bin",
                f * 1048576,
                hex_id(f),
                f % 7 == 0,
                {}};
            for (std::uint64_t c = 0; c < 4; ++c)
                file.chunks.push_back({hex_id(f * 4 + c), c * 262144, 262144});
            out.files.push_back(std::move(file));
        }
        return out;
    }();
    return m;
}

const std::string& compact_text() {
    // The dereference takes the to_json result as present for this document.
    static const std::string text = *lt::json::to_json(sample());
    return text;
}

// The same document with an extra key of bulky content beside every file entry.
const std::string& text_with_extra_keys() {
    static const std::string text = [] {
        std::string t = compact_text();
        std::string extra = R"("extra":{"notes":["a","b\n",{"deep":[[[1,2.5,-3e2]]]}],"on":true},)";
        std::string out;
        out.reserve(t.size() * 2);
        std::size_t start = 0;
        // Each match is a file entry's opening brace. The text up to and including it is copied,
        // then extra, whose trailing comma keeps the object well formed: {"path":"a"} becomes
        // {"extra":{...,"on":true},"path":"a"}.
        for (std::size_t at; (at = t.find("{\"path\"", start)) != std::string::npos;) {
            out.append(t, start, at + 1 - start);
            out += extra;
            start = at + 1;
        }
        // Copies everything after the last file entry's brace.
        out.append(t, start);
        return out;
    }();
    return text;
}

void BM_ReadManifest(benchmark::State& state) {
    const std::string& text = compact_text();
    for (auto _ : state) {
        auto m = lt::json::from_json<Manifest>(text);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);

void BM_ReadSkippingExtraKeys(benchmark::State& state) {
    const std::string& text = text_with_extra_keys();
    for (auto _ : state) {
        auto m = lt::json::from_json<Manifest>(text);
        benchmark::DoNotOptimize(m);
    }
    // The byte count includes the added keys, so this rate counts text passed over, not entries
    // read.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSkippingExtraKeys)->Unit(benchmark::kMillisecond);

void BM_ReadHeldValue(benchmark::State& state) {
    const std::string& text = compact_text();
    for (auto _ : state) {
        // A fresh Reader and Value each pass, so every pass builds the whole generic tree instead
        // of the typed Manifest.
        lt::json::Reader r(text);
        lt::json::Value v;
        benchmark::DoNotOptimize(lt::json::read_held(r, v, true));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadHeldValue)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
    const Manifest& m = sample();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = lt::json::to_json(m);
        // Every pass writes the same document, so the size from the last pass stands for all of
        // them.
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_WritePretty(benchmark::State& state) {
    const Manifest& m = sample();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The size comes from the pretty text, so this rate is against longer output than
        // BM_WriteCompact's.
        auto text = lt::json::to_json(m, lt::json::Style::pretty);
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);

}  // namespace
