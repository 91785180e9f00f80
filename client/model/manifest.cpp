#include "client/model/manifest.h"

#include <utility>

#include "client/model/compact_internal.h"

namespace lt::model {

using detail::append_compact;

namespace {

bool read_cache(json::Reader& r, ManifestCache& out) {
    return json::read_object(r, "a map", [&](std::string_view key, bool) {
        auto id = read_uuid_text(key);
        if (!id)
            return r.fail(id.error().message);
        Manifest manifest;
        if (!r.object_colon() || !json::read(r, manifest))
            return false;
        out.insert_or_assign(*id, std::move(manifest));
        return true;
    });
}

}  // namespace

void serialize_manifest(std::string& out, const Manifest& manifest) {
    append_compact(out, manifest);
}

Result<void> write_manifest_text(const std::function<Result<void>(std::string_view)>& sink,
                                 const Manifest& manifest) {
    return json::write_json_to(sink, manifest, json::Style::compact);
}

Result<Manifest> parse_manifest(std::string_view text) {
    return json::from_json<Manifest>(text);
}

std::optional<Manifest> parse_compact_manifest(const ReadBlock& read) {
    Manifest manifest;
    const bool read_whole = read_compact_manifest(
        read,
        [&](std::uint32_t format) {
            manifest.format = format;
            return true;
        },
        [&](FileEntry&& file) {
            manifest.files.push_back(std::move(file));
            return true;
        });
    if (!read_whole)
        return std::nullopt;
    return manifest;
}

bool read_compact_manifest(const ReadBlock& read, const std::function<bool(std::uint32_t)>& format,
                           const std::function<bool(FileEntry&&)>& file) {
    constexpr std::size_t block = std::size_t{1} << 20;
    std::string text;    // the part of the text read and not yet taken
    std::size_t at = 0;  // where the part not yet taken begins
    bool ended = false;
    // At least `want` bytes from `at` on, unless the text ends first.
    auto have = [&](std::size_t want) {
        while (text.size() - at < want && !ended) {
            text.erase(0, at);
            at = 0;
            const std::size_t old = text.size();
            text.resize(old + block);
            const std::size_t got = read(std::span<char>(text.data() + old, block));
            text.resize(old + got);
            ended = got == 0;
        }
        return text.size() - at >= want;
    };
    auto take = [&](std::string_view expected) {
        if (!have(expected.size()) || text.compare(at, expected.size(), expected) != 0)
            return false;
        at += expected.size();
        return true;
    };

    // {"format":<digits>,"files":[
    constexpr std::string_view format_key = R"({"format":)";
    constexpr std::string_view files_key = R"(,"files":[)";
    if (!take(format_key))
        return false;
    std::size_t digits = 0;
    for (;; ++digits) {
        if (digits > 32 || !have(digits + 1))
            return false;
        if (text[at + digits] == ',')
            break;
    }
    // The head alone, as a document of its own, reads as the whole would read it.
    auto head = parse_manifest(std::string(format_key) + text.substr(at, digits) +
                               std::string(files_key) + "]}");
    if (!head)
        return false;
    at += digits;
    if (!take(files_key))
        return false;

    if (!format(head->format) || !have(1))
        return false;
    bool more = text[at] != ']';
    while (more) {
        // One file: an object up to its closing brace, found by its nesting outside strings.
        if (!have(1) || text[at] != '{')
            return false;
        std::size_t length = 0;
        int depth = 0;
        bool in_string = false;
        for (bool closed = false; !closed;) {
            if (!have(length + 1))
                return false;
            const char c = text[at + length];
            ++length;
            if (in_string) {
                if (c == '\\') {
                    // The escaped byte, whatever it is.
                    if (!have(length + 1))
                        return false;
                    ++length;
                } else if (c == '"') {
                    in_string = false;
                }
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                closed = --depth == 0;
            }
        }
        // Read as the whole text reads its files' elements, two levels deep.
        json::Reader r(std::string_view(text).substr(at, length));
        FileEntry entry;
        if (!r.enter() || !r.enter() || !json::Codec<FileEntry>::read(r, entry) ||
            r.offset() != length || !file(std::move(entry)))
            return false;
        at += length;
        if (!have(1))
            return false;
        more = text[at] == ',';
        if (more)
            ++at;
    }
    if (!take("]}"))
        return false;
    // Then only white space, as parse_manifest allows.
    while (have(1)) {
        const char c = text[at++];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

Result<ManifestCache> parse_manifest_cache(std::string_view text) {
    json::Reader r(text);
    ManifestCache cache;
    if (!read_cache(r, cache) || !r.end())
        return fail(r.error());
    return cache;
}

}  // namespace lt::model
