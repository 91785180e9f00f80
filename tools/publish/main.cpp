// loomtide-publish: seals a folder laid out by install target into the dev server's data folder.

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "tools/publish/publish.h"

namespace {

constexpr std::string_view usage =
    "usage: loomtide-publish --slug S --name N --version V --build-id UUID\n"
    "                        [--kind app|plugin] [--channel stable|beta|internal]\n"
    "                        [--key BASE64] [--launch-path PATH] [--required T,T]\n"
    "                        [--default T,T] [--windows LAYOUT.json] [--chunk-size BYTES]\n"
    "                        [--level N] [--chunk-base-url URL] <folder> <data-folder>\n"
    "Writes <data-folder>/chunks/<id> and <data-folder>/installs/<slug>/<channel>.json.\n";

int usage_error(std::string_view why) {
    std::fprintf(stderr, "loomtide-publish: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
                 static_cast<int>(usage.size()), usage.data());
    return 2;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lt;
    std::map<std::string, std::string> opts;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc)
                return usage_error("missing value for " + arg);
            opts[arg.substr(2)] = argv[++i];
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2)
        return usage_error("expected a folder and a data folder");
    for (const char* required : {"slug", "name", "version", "build-id"}) {
        if (!opts.count(required))
            return usage_error(std::string("missing --") + required);
    }

    publish::BuildInput input;
    input.folder = positional[0];
    if (opts.count("key")) {
        auto key = publish::key_from_base64(opts["key"]);
        if (!key)
            return usage_error("--key must be the Base64 text of 32 bytes");
        input.key = *key;
    } else if (RAND_bytes(input.key.data(), static_cast<int>(input.key.size())) != 1) {
        std::fprintf(stderr, "loomtide-publish: no random key available\n");
        return 1;
    }
    if (opts.count("chunk-size"))
        input.chunk_size = static_cast<std::uint32_t>(std::strtoul(opts["chunk-size"].c_str(), nullptr, 10));
    if (opts.count("level"))
        input.zstd_level = std::atoi(opts["level"].c_str());

    publish::Release release;
    release.slug = opts["slug"];
    release.name = opts["name"];
    release.version = opts["version"];
    release.build_id = opts["build-id"];
    if (opts.count("kind"))
        release.kind = opts["kind"];
    if (opts.count("channel"))
        release.channel = opts["channel"];
    if (opts.count("launch-path"))
        release.launch_path = opts["launch-path"];
    if (opts.count("required"))
        release.required_targets = split_list(opts["required"]);
    if (opts.count("default"))
        release.default_targets = split_list(opts["default"]);
    if (opts.count("chunk-base-url"))
        release.chunk_base_url = opts["chunk-base-url"];
    if (opts.count("windows")) {
        auto layout = read_file(opts["windows"]);
        if (!layout) {
            std::fprintf(stderr, "loomtide-publish: %s: %s\n", opts["windows"].c_str(),
                         layout.error().message.c_str());
            return 1;
        }
        release.windows_json = *layout;
        while (!release.windows_json->empty() &&
               (release.windows_json->back() == '\n' || release.windows_json->back() == ' '))
            release.windows_json->pop_back();
    }

    const std::filesystem::path data = positional[1];
    auto manifest = publish::publish_build(input, data / "chunks");
    if (!manifest) {
        std::fprintf(stderr, "loomtide-publish: %s\n", manifest.error().message.c_str());
        return 1;
    }
    const auto answer_dir = data / "installs" / release.slug;
    std::error_code ec;
    std::filesystem::create_directories(answer_dir, ec);
    auto written = write_file_atomically(answer_dir / (release.channel + ".json"),
                                         publish::install_answer_json(release, *manifest, input.key));
    if (ec || !written) {
        std::fprintf(stderr, "loomtide-publish: %s\n",
                     ec ? ec.message().c_str() : written.error().message.c_str());
        return 1;
    }
    std::uint64_t total = 0, chunks = 0;
    for (const auto& file : manifest->files) {
        total += file.size;
        chunks += file.chunks.size();
    }
    std::printf("%s %s (%s): %zu files, %llu bytes, %llu chunks\n", release.slug.c_str(),
                release.version.c_str(), release.channel.c_str(), manifest->files.size(),
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(chunks));
    return 0;
}
