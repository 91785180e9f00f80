// Reading and writing a build manifest of 100,000 files with the data model's own readers and
// writers, and the same manifest inside an install answer (parse_install, and its buffered
// reader alone, which reads the answers that hold an error), beside the
// common JSON libraries on the same text. Throughput is bytes of JSON text per second; each
// runs for at least a second, three times (the summary keeps the best), since one pass over a
// cold 40 MB buffer says little.
//
// The peers are built only where their packages are installed (see bench/CMakeLists.txt):
//   nlohmann   DOM parse; dump of that DOM
//   rapidjson  DOM parse; DOM parse plus building the records; SAX writer fed from the records
//   simdjson   on-demand parse building the same records; DOM parse; DOM minify
//
// Run: build/release/bench/lt_model_bench [benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "client/model/install.h"
#include "client/model/manifest.h"

#ifdef LT_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#ifdef LT_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif
#ifdef LT_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

// Size of the generated manifest; every reader checks its result against this count through
// same_shape or its own array-size test.
constexpr int file_count = 100'000;

// Returns a 64-character lowercase hex string whose last 16 digits hold n and whose other digits
// stay '0'; for example hex_id(0xfeed0005) ends in "feed0005".
std::string hex_id(std::uint64_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s(64, '0');
    // Writes from the rightmost digit leftwards, four bits per step, and stops early once n runs
    // out, so the higher digits keep their '0'.
    for (int i = 63; i >= 48 && n; --i, n >>= 4) s[static_cast<std::size_t>(i)] = hex[n & 15];
    return s;
}

// Files of one to three chunks, paths like a plug-in bundle's.
lt::model::Manifest make_manifest() {
    // Each file gets 1 + i % 3 chunks of 65536 bytes, so 100,000 files carry 199,999 chunks in
    // all.
    lt::model::Manifest m;
    m.format = 1;
    m.files.reserve(file_count);
    // Counts across all files, not per file, so every chunk id in the manifest differs from the
    // others.
    std::uint64_t next_chunk = 0;
    for (int i = 0; i < file_count; ++i) {
        lt::model::FileEntry f;
        // A hundred presets to a bank: file 12345 becomes bank_123/preset_12345.fxp.
        f.path = "VST3/Tandrel.vst3/Contents/Resources/presets/bank_" + std::to_string(i / 100) +
                 "/preset_" + std::to_string(i) + ".fxp";
        f.hash = hex_id(0xfeed0000ull + static_cast<std::uint64_t>(i));
        // Every 50th file (0, 50, 100, …) is executable, 2,000 in all.
        f.executable = i % 50 == 0;
        int chunks = 1 + i % 3;
        for (int c = 0; c < chunks; ++c) {
            // The chunk is pushed before the size grows, so its offset is the file's size so far
            // and the chunks lie end to end; for example, file 2's three chunks sit at offsets 0,
            // 65536 and 131072 past the starting size.
            f.chunks.push_back({hex_id(next_chunk++), f.size, 65536});
            f.size += 65536;
        }
        m.files.push_back(std::move(f));
    }
    return m;
}

const lt::model::Manifest& manifest() {
    // Built once on first use and shared by every benchmark afterwards.
    static const lt::model::Manifest m = make_manifest();
    return m;
}

// The data model's writer serializes the manifest once; every reader parses this same text, and
// every benchmark, writers included, reports throughput against its length.
const std::string& manifest_text() {
    static const std::string text = [] {
        std::string out;
        lt::model::serialize_manifest(out, manifest());
        return out;
    }();
    return text;
}

void set_bytes(benchmark::State& state, std::size_t size) {
    // Total bytes are iterations × size, which the library divides by elapsed time; for example,
    // 50 passes over 40 MB report 2 GB over the run's seconds.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}

bool same_shape(const lt::model::Manifest& m) {
    // Checks only the file count, not the files' contents.
    return m.files.size() == file_count;
}

// Every benchmark runs for at least one second per repetition, three repetitions, and reports in
// milliseconds.
#define LT_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3)

// ---- ours ----------------------------------------------------------------------------------

void BM_ManifestWrite(benchmark::State& state) {
    // The first call builds both the manifest and its text, so neither is counted inside the loop.
    const std::size_t size = manifest_text().size();  // builds the manifest outside the timing
    std::string out;
    // Reserving the text's size up front means the timed writes need not grow the string.
    out.reserve(size);
    for (auto _ : state) {
        out.clear();
        lt::model::serialize_manifest(out, manifest());
        // Keeps the compiler from dropping the write whose result is otherwise unused.
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, size);
}
LT_BENCH(BM_ManifestWrite);

void BM_ManifestRead(benchmark::State& state) {
    const std::string& text = manifest_text();
    for (auto _ : state) {
        auto m = lt::model::parse_manifest(text);
        // The null test comes first, so a failed parse is never dereferenced; a skipped run is
        // marked errored and Collector ignores it.
        if (!m || !same_shape(*m))
            state.SkipWithError("manifest did not read");
        benchmark::DoNotOptimize(m);
    }
    set_bytes(state, text.size());
}
LT_BENCH(BM_ManifestRead);

// The same manifest as the release server sends it.
const std::string& install_answer() {
    // The answer is a few scalar fields followed by the manifest text as its "manifest" member, so
    // its throughput counts slightly more bytes than the plain manifest.
    static const std::string body =
        R"({"slug":"tandrel","name":"Tandrel","kind":"plugin","channel":"stable",)"
        R"("build_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","version":"1.0.4","platform":"windows",)"
        R"("launch_args":[],"depot_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
        R"("chunk_base_url":"https://chunks.example.test/c/","manifest":)" +
        manifest_text() + "}";
    return body;
}

// Read is any callable taking the body and returning something that tests as bool and exposes
// ->manifest, so both install readers share one loop.
template <class Read>
void install_answer_read(benchmark::State& state, Read read) {
    const std::string& body = install_answer();
    for (auto _ : state) {
        auto a = read(body);
        if (!a || !same_shape(a->manifest))
            state.SkipWithError("install answer did not read");
        benchmark::DoNotOptimize(a);
    }
    set_bytes(state, body.size());
}

void BM_InstallAnswerRead(benchmark::State& state) {
    install_answer_read(state, lt::model::parse_install);
}
LT_BENCH(BM_InstallAnswerRead);

// Held as values first, then converted: the reader of answers that hold an error.
void BM_InstallAnswerBufferedRead(benchmark::State& state) {
    install_answer_read(state, lt::model::read_install_buffered);
}
LT_BENCH(BM_InstallAnswerBufferedRead);

// ---- nlohmann ------------------------------------------------------------------------------

#ifdef LT_BENCH_NLOHMANN
void BM_NlohmannDomRead(benchmark::State& state) {
    const std::string& text = manifest_text();
    for (auto _ : state) {
        // operator[] on a non-const nlohmann value adds a null "files" member when the key is
        // missing; a null has size 0, so that case falls into the error branch.
        auto doc = nlohmann::json::parse(text);
        if (doc["files"].size() != file_count)
            state.SkipWithError("manifest did not read");
        benchmark::DoNotOptimize(doc);
    }
    set_bytes(state, text.size());
}
LT_BENCH(BM_NlohmannDomRead);

void BM_NlohmannDomWrite(benchmark::State& state) {
    // Only the dump is timed; the DOM is parsed once beforehand.
    const auto doc = nlohmann::json::parse(manifest_text());
    for (auto _ : state) {
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, manifest_text().size());
}
LT_BENCH(BM_NlohmannDomWrite);
#endif

// ---- rapidjson -----------------------------------------------------------------------------

#ifdef LT_BENCH_RAPIDJSON
void BM_RapidjsonDomRead(benchmark::State& state) {
    const std::string& text = manifest_text();
    for (auto _ : state) {
        // A fresh Document each pass, so its allocation is timed along with the parse.
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        // HasParseError is tested first so a failed document is never indexed.
        if (doc.HasParseError() || doc["files"].Size() != file_count)
            state.SkipWithError("manifest did not read");
        benchmark::DoNotOptimize(doc);
    }
    set_bytes(state, text.size());
}
LT_BENCH(BM_RapidjsonDomRead);

// The DOM, then the records from it with the checks a reader of manifests needs.
bool records_from(const rapidjson::Document& doc, lt::model::Manifest& m) {
    if (!doc.IsObject())
        return false;
    auto format = doc.FindMember("format");
    auto files = doc.FindMember("files");
    if (format == doc.MemberEnd() || !format->value.IsUint() || files == doc.MemberEnd() ||
        !files->value.IsArray())
        return false;
    m.format = format->value.GetUint();
    m.files.reserve(files->value.Size());
    for (const auto& fv : files->value.GetArray()) {
        if (!fv.IsObject())
            return false;
        lt::model::FileEntry f;
        auto path = fv.FindMember("path");
        auto size = fv.FindMember("size");
        auto hash = fv.FindMember("hash");
        auto exec = fv.FindMember("executable");
        auto chunks = fv.FindMember("chunks");
        if (path == fv.MemberEnd() || !path->value.IsString() || size == fv.MemberEnd() ||
            !size->value.IsUint64() || hash == fv.MemberEnd() || !hash->value.IsString() ||
            chunks == fv.MemberEnd() || !chunks->value.IsArray())
            return false;
        f.path.assign(path->value.GetString(), path->value.GetStringLength());
        f.size = size->value.GetUint64();
        f.hash.assign(hash->value.GetString(), hash->value.GetStringLength());
        // executable is optional here; when absent the entry keeps its default.
        if (exec != fv.MemberEnd()) {
            if (!exec->value.IsBool())
                return false;
            f.executable = exec->value.GetBool();
        }
        for (const auto& cv : chunks->value.GetArray()) {
            if (!cv.IsObject())
                return false;
            auto id = cv.FindMember("id");
            auto offset = cv.FindMember("offset");
            auto csize = cv.FindMember("size");
            if (id == cv.MemberEnd() || !id->value.IsString() || offset == cv.MemberEnd() ||
                !offset->value.IsUint64() || csize == cv.MemberEnd() || !csize->value.IsUint())
                return false;
            f.chunks.push_back({std::string(id->value.GetString(), id->value.GetStringLength()),
                                offset->value.GetUint64(), csize->value.GetUint()});
        }
        m.files.push_back(std::move(f));
    }
    return true;
}

// Parsing and building records are both inside the loop, so this row is the peer closest to
// parse_manifest.
void BM_RapidjsonRecordsRead(benchmark::State& state) {
    const std::string& text = manifest_text();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        lt::model::Manifest m;
        if (doc.HasParseError() || !records_from(doc, m) || !same_shape(m))
            state.SkipWithError("manifest did not read");
        benchmark::DoNotOptimize(m);
    }
    set_bytes(state, text.size());
}
LT_BENCH(BM_RapidjsonRecordsRead);

// rapidjson's fastest way to write records: its SAX writer fed field by field.
void BM_RapidjsonRecordsWrite(benchmark::State& state) {
    // Keys are written in the same order and with the same names as the records, and the output is
    // not compared with manifest_text.
    const auto& m = manifest();
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
        w.StartObject();
        w.Key("format");
        w.Uint(m.format);
        w.Key("files");
        w.StartArray();
        for (const auto& f : m.files) {
            w.StartObject();
            w.Key("path");
            w.String(f.path.data(), static_cast<rapidjson::SizeType>(f.path.size()));
            w.Key("size");
            w.Uint64(f.size);
            w.Key("hash");
            w.String(f.hash.data(), static_cast<rapidjson::SizeType>(f.hash.size()));
            w.Key("executable");
            w.Bool(f.executable);
            w.Key("chunks");
            w.StartArray();
            for (const auto& c : f.chunks) {
                w.StartObject();
                w.Key("id");
                w.String(c.id.data(), static_cast<rapidjson::SizeType>(c.id.size()));
                w.Key("offset");
                w.Uint64(c.offset);
                w.Key("size");
                w.Uint(c.size);
                w.EndObject();
            }
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    // Throughput is counted against the data model's text, not the length of rapidjson's own
    // output.
    set_bytes(state, manifest_text().size());
}
LT_BENCH(BM_RapidjsonRecordsWrite);
#endif

// ---- simdjson ------------------------------------------------------------------------------

#ifdef LT_BENCH_SIMDJSON
bool records_from(simdjson::ondemand::document& doc, lt::model::Manifest& m) {
    using namespace simdjson;
    ondemand::object root;
    // In simdjson, get() returns an error code that is nonzero on failure, so each `if` returns
    // false on the first error.
    if (doc.get_object().get(root))
        return false;
    std::uint64_t format = 0;
    ondemand::array files;
    if (root["format"].get_uint64().get(format) || root["files"].get_array().get(files))
        return false;
    // format is read as 64 bits and narrowed to 32, so values above 2^32 − 1 wrap.
    m.format = static_cast<std::uint32_t>(format);
    for (auto fv : files) {
        ondemand::object fo;
        if (fv.get_object().get(fo))
            return false;
        lt::model::FileEntry f;
        std::string_view s;
        ondemand::array chunks;
        // Fields in document order, as on-demand reading wants them.
        if (fo["path"].get_string().get(s))
            return false;
        f.path.assign(s);
        if (fo["size"].get_uint64().get(f.size))
            return false;
        if (fo["hash"].get_string().get(s))
            return false;
        f.hash.assign(s);
        // Unlike the rapidjson records_from, executable is required here; a file without it fails
        // the read.
        if (fo["executable"].get_bool().get(f.executable))
            return false;
        if (fo["chunks"].get_array().get(chunks))
            return false;
        for (auto cv : chunks) {
            ondemand::object co;
            std::uint64_t offset = 0, size = 0;
            if (cv.get_object().get(co) || co["id"].get_string().get(s) ||
                co["offset"].get_uint64().get(offset) || co["size"].get_uint64().get(size))
                return false;
            // Chunk size is read as 64 bits and narrowed to 32, as ChunkRef's size is filled from
            // a uint32_t.
            f.chunks.push_back({std::string(s), offset, static_cast<std::uint32_t>(size)});
        }
        m.files.push_back(std::move(f));
    }
    return true;
}

void BM_SimdjsonOnDemandRecordsRead(benchmark::State& state) {
    // padded_string copies the text with the trailing padding simdjson reads past; it and the
    // parser are made once, so the loop reuses the parser's buffers.
    const simdjson::padded_string text(manifest_text());
    simdjson::ondemand::parser parser;
    for (auto _ : state) {
        lt::model::Manifest m;
        // The document is tied to this parser and is valid only until the next iterate, which is
        // why records are built before the loop moves on; value_unsafe is reached only after the
        // error test.
        auto doc = parser.iterate(text);
        if (doc.error() || !records_from(doc.value_unsafe(), m) || !same_shape(m))
            state.SkipWithError("manifest did not read");
        benchmark::DoNotOptimize(m);
    }
    set_bytes(state, text.size());
}
LT_BENCH(BM_SimdjsonOnDemandRecordsRead);

void BM_SimdjsonDomRead(benchmark::State& state) {
    const simdjson::padded_string text(manifest_text());
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element doc;
        // The element refers into the parser's memory and is replaced on the next parse.
        if (parser.parse(text).get(doc))
            state.SkipWithError("manifest did not read");
        benchmark::DoNotOptimize(doc);
    }
    set_bytes(state, text.size());
}
LT_BENCH(BM_SimdjsonDomRead);

void BM_SimdjsonDomWrite(benchmark::State& state) {
    const simdjson::padded_string text(manifest_text());
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    // The DOM is built once outside timing; if that fails the benchmark returns without entering
    // the loop.
    if (parser.parse(text).get(doc)) {
        state.SkipWithError("manifest did not read");
        return;
    }
    for (auto _ : state) {
        // Only the minify, which re-serializes the DOM compactly, is timed.
        std::string out = simdjson::minify(doc);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, text.size());
}
LT_BENCH(BM_SimdjsonDomWrite);
#endif

// ---- summary -------------------------------------------------------------------------------

// Keeps the best throughput of each benchmark over its repetitions.
class Collector : public benchmark::ConsoleReporter {
public:
    // Keeps only plain iteration runs without errors that carry bytes_per_second, skipping the
    // mean, median and stddev aggregates, then hands every run on so the console output is
    // unchanged.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            // Keyed by function name, so the three repetitions of one benchmark land in one slot;
            // a new slot starts at 0.0, which any measured throughput exceeds.
            double& best = best_[run.run_name.function_name];
            best = std::max(best, static_cast<double>(it->second.value));
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double mbps(const std::string& name) const {
        auto it = best_.find(name);
        // Converts bytes per second to decimal MB/s; an unknown name gives 0, which print_table
        // shows as "(not built)".
        return it == best_.end() ? 0.0 : it->second / 1e6;
    }

private:
    std::map<std::string, double> best_;
};

// Each row's last column is ours / this, so above 1 means ours is faster: ours at 800 MB/s against
// a peer at 400 prints "2.00x".
void print_table(const Collector& c, const char* title, const char* ours_name,
                 std::initializer_list<std::pair<const char*, const char*>> rows) {
    // If the reference benchmark did not run, ours is 0 and every ratio prints 0.00.
    const double ours = c.mbps(ours_name);
    // The MB in the title is always the manifest text's size, including the table that lists the
    // slightly larger install answer.
    std::printf("\n%s (%.1f MB of text, best of 3)\n", title,
                static_cast<double>(manifest_text().size()) / 1e6);
    std::printf("%-52s %10s %14s\n", "", "MB/s", "ours / this");
    for (const auto& [label, name] : rows) {
        const double v = c.mbps(name);
        // Zero covers a peer not compiled in, a benchmark filtered out by flags, or one whose
        // every run errored.
        if (v <= 0)
            std::printf("%-52s %10s %14s\n", label, "-", "(not built)");
        else
            std::printf("%-52s %10.0f %13.2fx\n", label, v, ours / v);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows; anything left over ends the program with status 1
    // before any run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Collector collector;
    // All benchmarks run first; the tables are printed only once every result is collected.
    benchmark::RunSpecifiedBenchmarks(&collector);
    // Each row's second name must match a registered function name exactly, since Collector looks
    // results up by it.
    print_table(collector, "Reading the manifest", "BM_ManifestRead",
                {{"ours: validated records (parse_manifest)", "BM_ManifestRead"},
                 {"ours: install answer (parse_install)", "BM_InstallAnswerRead"},
                 {"ours: install answer, held then converted", "BM_InstallAnswerBufferedRead"},
                 {"nlohmann: DOM", "BM_NlohmannDomRead"},
                 {"rapidjson: DOM", "BM_RapidjsonDomRead"},
                 {"rapidjson: DOM, then records", "BM_RapidjsonRecordsRead"},
                 {"simdjson: on-demand into records", "BM_SimdjsonOnDemandRecordsRead"},
                 {"simdjson: DOM", "BM_SimdjsonDomRead"}});
    print_table(collector, "Writing the manifest", "BM_ManifestWrite",
                {{"ours: records (serialize_manifest)", "BM_ManifestWrite"},
                 {"nlohmann: dump of a DOM", "BM_NlohmannDomWrite"},
                 {"rapidjson: SAX writer fed from records", "BM_RapidjsonRecordsWrite"},
                 {"simdjson: minify of a DOM", "BM_SimdjsonDomWrite"}});
    benchmark::Shutdown();
    return 0;
}
