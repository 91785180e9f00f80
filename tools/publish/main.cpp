// loomtide-publish: seals a folder laid out by install target into the dev server's data folder.

#include <getopt.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/engine/targets.h"
#include "core/fs.h"
#include "core/json/json.h"
#include "core/uuid.h"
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

std::string channel_name(lt::model::Channel channel) {
    for (const auto& entry : lt::json::Enum<lt::model::Channel>::entries) {
        if (entry.value == channel)
            return std::string(entry.spelling);
    }
    return "stable";
}

// The whole of `text` as a decimal number of type T; none for any other text or one out of range.
template <class T>
std::optional<T> whole_number(const std::string& text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lt;
    static const option long_options[] = {
        {"slug", required_argument, nullptr, 0},
        {"name", required_argument, nullptr, 0},
        {"version", required_argument, nullptr, 0},
        {"build-id", required_argument, nullptr, 0},
        {"kind", required_argument, nullptr, 0},
        {"channel", required_argument, nullptr, 0},
        {"key", required_argument, nullptr, 0},
        {"launch-path", required_argument, nullptr, 0},
        {"required", required_argument, nullptr, 0},
        {"default", required_argument, nullptr, 0},
        {"windows", required_argument, nullptr, 0},
        {"chunk-size", required_argument, nullptr, 0},
        {"level", required_argument, nullptr, 0},
        {"chunk-base-url", required_argument, nullptr, 0},
        {nullptr, 0, nullptr, 0},
    };
    std::map<std::string, std::string> opts;
    for (;;) {
        int index = -1;
        // A leading ':' makes a missing value ':' rather than '?', which means unknown.
        int c = ::getopt_long(argc, argv, ":", long_options, &index);
        if (c == -1)
            break;
        if (c != 0) {
            std::string arg = argv[::optind - 1];
            return usage_error((c == ':' ? "missing value for " : "unknown option ") + arg);
        }
        opts[long_options[index].name] = ::optarg;
    }
    std::vector<std::string> positional(argv + ::optind, argv + argc);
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
    if (opts.count("chunk-size")) {
        auto size = whole_number<std::uint32_t>(opts["chunk-size"]);
        if (!size)
            return usage_error("--chunk-size takes a number of bytes");
        input.chunk_size = *size;
    }
    if (opts.count("level")) {
        auto level = whole_number<int>(opts["level"]);
        if (!level)
            return usage_error("--level takes a whole number");
        input.zstd_level = *level;
    }

    // Option texts are read with the records' own JSON forms, so they are checked the same way.
    auto read_as = [](const std::string& json_text, auto& out) {
        auto value = json::from_json<std::remove_reference_t<decltype(out)>>(json_text);
        if (!value)
            return false;
        out = std::move(*value);
        return true;
    };
    auto quoted = [](const std::string& text) {
        std::string out;
        (void)json::write_json(out, text, json::Style::compact);
        return out;
    };
    auto target_list = [&](const std::string& text, std::vector<model::InstallTarget>& out) {
        std::string list = "[";
        for (const auto& item : split_list(text)) {
            if (list.size() > 1)
                list += ',';
            list += quoted(item);
        }
        return read_as(list + "]", out);
    };

    model::Install answer;
    answer.slug = opts["slug"];
    answer.name = opts["name"];
    answer.version = opts["version"];
    auto build_id = read_uuid_text(opts["build-id"]);
    if (!build_id)
        return usage_error(build_id.error().message);
    answer.build_id = *build_id;
    if (opts.count("kind") && !read_as(quoted(opts["kind"]), answer.kind))
        return usage_error("--kind must be app or plugin");
    if (opts.count("channel") && !read_as(quoted(opts["channel"]), answer.channel))
        return usage_error("--channel must be stable, beta or internal");
    if (opts.count("launch-path"))
        answer.launch_path = opts["launch-path"];
    if (opts.count("required") && !target_list(opts["required"], answer.required_targets))
        return usage_error("--required takes install-target names");
    if (opts.count("default") && !target_list(opts["default"], answer.default_targets))
        return usage_error("--default takes install-target names");
    answer.chunk_base_url =
        opts.count("chunk-base-url") ? opts["chunk-base-url"] : "{{server}}/chunks/";
    answer.archs = {model::Arch::x86_64};
    if (opts.count("windows")) {
        auto text = read_file(opts["windows"]);
        if (!text)
            return usage_error(opts["windows"] + ": " + text.error().message);
        auto layout = json::from_json<model::WindowsInstall>(*text);
        if (!layout)
            return usage_error(opts["windows"] + ": " + layout.error().message);
        answer.windows = std::move(*layout);
    }

    const std::filesystem::path data = positional[1];
    auto manifest = publish::publish_build(input, data / "chunks");
    if (!manifest) {
        std::fprintf(stderr, "loomtide-publish: %s\n", manifest.error().message.c_str());
        return 1;
    }
    answer.manifest = std::move(*manifest);
    answer.depot_key = publish::key_to_base64(input.key);
    if (answer.default_targets.empty())
        answer.default_targets = engine::targets_in_paths(answer.manifest.files);
    auto text = publish::install_answer_json(answer);
    if (!text) {
        std::fprintf(stderr, "loomtide-publish: %s\n", text.error().message.c_str());
        return 1;
    }
    const auto answer_dir = data / "installs" / answer.slug;
    std::error_code ec;
    std::filesystem::create_directories(answer_dir, ec);
    auto written =
        ec ? Result<void>(fail(io_error(ec)))
           : write_file_atomically(answer_dir / (channel_name(answer.channel) + ".json"), *text);
    if (!written) {
        std::fprintf(stderr, "loomtide-publish: %s\n", written.error().message.c_str());
        return 1;
    }
    std::uint64_t total = 0, chunks = 0;
    for (const auto& file : answer.manifest.files) {
        total += file.size;
        chunks += file.chunks.size();
    }
    std::printf("%s %s (%s): %zu files, %llu bytes, %llu chunks\n", answer.slug.c_str(),
                answer.version.c_str(), channel_name(answer.channel).c_str(),
                answer.manifest.files.size(), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(chunks));
    return 0;
}
