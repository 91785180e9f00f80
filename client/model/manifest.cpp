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

namespace {

// A text given a block at a time, kept from the place not yet taken on: only what one step
// looks at is held.
class BlockText {
public:
    explicit BlockText(const ReadBlock& read) : read_(read) {}

    // At least `want` bytes from the place on, unless the text ends first.
    bool have(std::size_t want) {
        while (text_.size() - at_ < want && !ended_) {
            text_.erase(0, at_);
            at_ = 0;
            const std::size_t old = text_.size();
            text_.resize(old + block);
            const std::size_t got = read_(std::span<char>(text_.data() + old, block));
            text_.resize(old + got);
            ended_ = got == 0;
        }
        return text_.size() - at_ >= want;
    }
    bool take(std::string_view expected) {
        if (!have(expected.size()) || text_.compare(at_, expected.size(), expected) != 0)
            return false;
        at_ += expected.size();
        return true;
    }
    // The byte `offset` after the place; have(offset + 1) said it is there.
    char at(std::size_t offset = 0) const { return text_[at_ + offset]; }
    std::string_view ahead(std::size_t length) const {
        return std::string_view(text_).substr(at_, length);
    }
    void skip(std::size_t length) { at_ += length; }

private:
    static constexpr std::size_t block = std::size_t{1} << 20;
    const ReadBlock& read_;
    std::string text_;    // the part of the text read and not yet taken
    std::size_t at_ = 0;  // where the part not yet taken begins
    bool ended_ = false;
};

// {"format":<digits>,"files":[ taken: the format, read from the head alone as a document of
// its own, as the whole would read it.
std::optional<std::uint32_t> take_head(BlockText& text) {
    constexpr std::string_view format_key = R"({"format":)";
    constexpr std::string_view files_key = R"(,"files":[)";
    if (!text.take(format_key))
        return std::nullopt;
    std::size_t digits = 0;
    for (;; ++digits) {
        if (digits > 32 || !text.have(digits + 1))
            return std::nullopt;
        if (text.at(digits) == ',')
            break;
    }
    auto head = parse_manifest(std::string(format_key) + std::string(text.ahead(digits)) +
                               std::string(files_key) + "]}");
    if (!head)
        return std::nullopt;
    text.skip(digits);
    if (!text.take(files_key))
        return std::nullopt;
    return head->format;
}

// The length of the object that starts at the place, up to its closing brace, found by its
// nesting outside strings; none when the text ends first.
std::optional<std::size_t> object_length(BlockText& text) {
    if (!text.have(1) || text.at() != '{')
        return std::nullopt;
    std::size_t length = 0;
    int depth = 0;
    bool in_string = false;
    for (bool closed = false; !closed;) {
        if (!text.have(length + 1))
            return std::nullopt;
        const char c = text.at(length);
        ++length;
        if (in_string) {
            if (c == '\\') {
                // The escaped byte, whatever it is.
                if (!text.have(length + 1))
                    return std::nullopt;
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
    return length;
}

// One file entry taken, read as the whole text reads its files' elements, two levels deep.
bool take_file(BlockText& text, const std::function<bool(FileEntry&&)>& file) {
    auto length = object_length(text);
    if (!length)
        return false;
    json::Reader r(text.ahead(*length));
    FileEntry entry;
    if (!r.enter() || !r.enter() || !json::Codec<FileEntry>::read(r, entry) ||
        r.offset() != *length || !file(std::move(entry)))
        return false;
    text.skip(*length);
    return true;
}

}  // namespace

bool read_compact_manifest(const ReadBlock& read, const std::function<bool(std::uint32_t)>& format,
                           const std::function<bool(FileEntry&&)>& file) {
    BlockText text(read);
    auto head = take_head(text);
    if (!head || !format(*head) || !text.have(1))
        return false;
    bool more = text.at() != ']';
    while (more) {
        if (!take_file(text, file) || !text.have(1))
            return false;
        more = text.at() == ',';
        if (more)
            text.skip(1);
    }
    if (!text.take("]}"))
        return false;
    // Then only white space, as parse_manifest allows.
    for (; text.have(1); text.skip(1)) {
        const char c = text.at();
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
