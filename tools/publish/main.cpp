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

// Prints the reason and the full usage to stderr and returns exit status 2. This keeps
// command-line refusals apart from failures of the work, which exit with 1.
int usage_error(std::string_view why) {
    std::fprintf(stderr, "loomtide-publish: %.*s\n%.*s", static_cast<int>(why.size()), why.data(),
                 static_cast<int>(usage.size()), usage.data());
    return 2;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    // Splits on every comma and keeps empty items. "a,b" gives two items and an empty text gives
    // none. "a," gives "a" and then an empty item, because start reaches text.size() once more.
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
    // Looks up the channel's spelling in its JSON enum table, so the file name matches the JSON
    // form. A value absent from the table is named "stable".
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
    // from_chars must consume the whole text. "12" gives 12, while "12k", " 12", "" and, for an
    // unsigned T, "-1" give none, as does a number beyond T's range.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

using Options = std::map<std::string, std::string>;

// A refusal of the command line ("usage", with the usage after it) or a failure of the work.
int refused(const lt::Error& error) {
    // Errors with the code "usage" come from the command-line checks and get the usage text and
    // exit 2. Any other error prints only its message and exits 1.
    if (error.code == "usage")
        return usage_error(error.message);
    std::fprintf(stderr, "loomtide-publish: %s\n", error.message.c_str());
    return 1;
}

lt::Error usage_refusal(std::string why) {
    return lt::Error{"usage", std::move(why)};
}

// The options by name and the two folders.
lt::Result<std::pair<Options, std::vector<std::string>>> read_command_line(int argc, char** argv) {
    // Every entry has a null flag and val 0, so getopt_long returns 0 for each recognised option
    // and index tells which one it was.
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
    Options opts;
    for (;;) {
        int index = -1;
        // A leading ':' makes a missing value ':' rather than '?', which means unknown.
        int c = ::getopt_long(argc, argv, ":", long_options, &index);
        if (c == -1)
            break;
        // Any result other than 0 is an error. Because the option string starts with ':', a
        // missing value gives ':' and an unknown option gives '?'.
        if (c != 0) {
            std::string arg = argv[::optind - 1];
            return tl::make_unexpected(
                usage_refusal((c == ':' ? "missing value for " : "unknown option ") + arg));
        }
        // Options are kept by name, so a repeated option keeps its last value.
        opts[long_options[index].name] = ::optarg;
    }
    // The arguments from optind on are the non-options. Exactly two are accepted: the build folder
    // and the data folder.
    std::vector<std::string> positional(argv + ::optind, argv + argc);
    if (positional.size() != 2)
        return tl::make_unexpected(usage_refusal("expected a folder and a data folder"));
    // Only these four options have no default. Every other option is optional and is read later
    // with count().
    for (const char* required : {"slug", "name", "version", "build-id"}) {
        if (!opts.count(required))
            return tl::make_unexpected(usage_refusal(std::string("missing --") + required));
    }
    return std::pair{std::move(opts), std::move(positional)};
}

// What sealing the folder takes: its key (a random one unless given), chunk size and level.
lt::Result<lt::publish::BuildInput> build_input(Options& opts, const std::string& folder) {
    lt::publish::BuildInput input;
    input.folder = folder;
    // A given key must pass key_from_base64. Without --key a fresh random key is drawn, and main
    // later stores its Base64 text in the answer as depot_key.
    if (opts.count("key")) {
        auto key = lt::publish::key_from_base64(opts["key"]);
        if (!key)
            return tl::make_unexpected(usage_refusal("--key must be the Base64 text of 32 bytes"));
        input.key = *key;
    } else if (RAND_bytes(input.key.data(), static_cast<int>(input.key.size())) != 1) {
        return lt::fail("random", "no random key available");
    }
    if (opts.count("chunk-size")) {
        // The size is only parsed here. publish_build rejects 0 and any size above
        // engine::max_chunk_size.
        auto size = whole_number<std::uint32_t>(opts["chunk-size"]);
        if (!size)
            return tl::make_unexpected(usage_refusal("--chunk-size takes a number of bytes"));
        input.chunk_size = *size;
    }
    if (opts.count("level")) {
        auto level = whole_number<int>(opts["level"]);
        if (!level)
            return tl::make_unexpected(usage_refusal("--level takes a whole number"));
        // Any int is taken as the zstd level, with no range check here.
        input.zstd_level = *level;
    }
    return input;
}

// The install answer the options describe, before its manifest. Option texts are read with the
// records' own JSON forms, so they are checked the same way.
lt::Result<lt::model::Install> answer_of(Options& opts) {
    using namespace lt;
    // Reads JSON text as the type of out using the records' own readers. It assigns only on
    // success, so a failed read leaves out unchanged.
    auto read_as = [](const std::string& json_text, auto& out) {
        auto value = json::from_json<std::remove_reference_t<decltype(out)>>(json_text);
        if (!value)
            return false;
        out = std::move(*value);
        return true;
    };
    // Turns a raw option into a JSON string literal, so beta becomes "beta" and can be read as an
    // enum value.
    auto quoted = [](const std::string& text) {
        std::string out;
        (void)json::write_json(out, text, json::Style::compact);
        return out;
    };
    // Builds a JSON array of quoted items and reads it as install targets, so "a,b" becomes
    // ["a","b"]. A single name the reader rejects fails the whole list.
    auto target_list = [&](const std::string& text, std::vector<model::InstallTarget>& out) {
        std::string list = "[";
        for (const auto& item : split_list(text)) {
            if (list.size() > 1)
                list += ',';
            list += quoted(item);
        }
        return read_as(list + "]", out);
    };
    auto refuse = [](std::string why) {
        return tl::make_unexpected(usage_refusal(std::move(why)));
    };

    model::Install answer;
    answer.slug = opts["slug"];
    answer.name = opts["name"];
    answer.version = opts["version"];
    // A malformed build id is a usage refusal that carries read_uuid_text's own message.
    auto build_id = read_uuid_text(opts["build-id"]);
    if (!build_id)
        return refuse(build_id.error().message);
    answer.build_id = *build_id;
    if (opts.count("kind") && !read_as(quoted(opts["kind"]), answer.kind))
        return refuse("--kind must be app or plugin");
    if (opts.count("channel") && !read_as(quoted(opts["channel"]), answer.channel))
        return refuse("--channel must be stable, beta or internal");
    if (opts.count("launch-path"))
        answer.launch_path = opts["launch-path"];
    if (opts.count("required") && !target_list(opts["required"], answer.required_targets))
        return refuse("--required takes install-target names");
    if (opts.count("default") && !target_list(opts["default"], answer.default_targets))
        return refuse("--default takes install-target names");
    // The default URL keeps the "{{server}}" mark, which the dev server's fill_server replaces
    // with its base URL when it serves the answer.
    answer.chunk_base_url =
        opts.count("chunk-base-url") ? opts["chunk-base-url"] : "{{server}}/chunks/";
    // Every answer lists x86_64 as its only architecture, and no option changes that.
    answer.archs = {model::Arch::x86_64};
    // --windows names a JSON file that is read as a WindowsInstall. Read and parse errors are
    // prefixed with that file name.
    if (opts.count("windows")) {
        auto text = read_file(opts["windows"]);
        if (!text)
            return refuse(opts["windows"] + ": " + text.error().message);
        auto layout = json::from_json<model::WindowsInstall>(*text);
        if (!layout)
            return refuse(opts["windows"] + ": " + layout.error().message);
        answer.windows = std::move(*layout);
    }
    return answer;
}

// <data>/installs/<slug>/<channel>.json.
lt::Result<void> write_answer(const std::filesystem::path& data, const lt::model::Install& answer) {
    LT_ASSIGN_OR_RETURN(std::string text, lt::publish::install_answer_json(answer));
    // The slug is used as the directory name as given. create_directories also creates installs/
    // and the data folder when they are missing.
    const auto answer_dir = data / "installs" / answer.slug;
    std::error_code ec;
    std::filesystem::create_directories(answer_dir, ec);
    if (ec)
        return lt::fail(lt::io_error(ec));
    // The file name comes from channel_name, so it is the <channel>.json that the dev server's
    // install route reads. It is written through write_file_atomically.
    return lt::write_file_atomically(answer_dir / (channel_name(answer.channel) + ".json"), text);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lt;
    // Every option is checked before publish_build runs, so a refused command line writes nothing
    // to the data folder.
    auto command_line = read_command_line(argc, argv);
    if (!command_line)
        return refused(command_line.error());
    auto& [opts, positional] = *command_line;
    auto input = build_input(opts, positional[0]);
    if (!input)
        return refused(input.error());
    auto answer = answer_of(opts);
    if (!answer)
        return refused(answer.error());

    const std::filesystem::path data = positional[1];
    // Sealed chunks go to <data>/chunks, the folder that the default chunk_base_url points at.
    auto manifest = publish::publish_build(*input, data / "chunks");
    if (!manifest)
        return refused(manifest.error());
    answer->manifest = std::move(*manifest);
    // The answer carries the key's Base64 text, in the same form that --key accepts.
    answer->depot_key = publish::key_to_base64(input->key);
    // Without --default, the default targets are the targets that the published file paths fall
    // in.
    if (answer->default_targets.empty())
        answer->default_targets = engine::targets_in_paths(answer->manifest.files);
    if (auto written = write_answer(data, *answer); !written)
        return refused(written.error());
    // Totals for the summary line: bytes are summed over file sizes and chunks over each file's
    // chunk list. A chunk shared by two files is therefore counted twice.
    std::uint64_t total = 0, chunks = 0;
    for (const auto& file : answer->manifest.files) {
        total += file.size;
        chunks += file.chunks.size();
    }
    std::printf("%s %s (%s): %zu files, %llu bytes, %llu chunks\n", answer->slug.c_str(),
                answer->version.c_str(), channel_name(answer->channel).c_str(),
                answer->manifest.files.size(), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(chunks));
    return 0;
}
