#include "tools/publish/publish.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "client/engine/manifest.h"
#include "client/engine/targets.h"
#include "core/fs.h"
#include "core/hash.h"
#include "tools/publish/seal.h"

namespace lt::publish {

namespace fs = std::filesystem;

namespace {

struct Source {
    std::string path;  // build path
    fs::path file;
    bool executable = false;
};

Result<std::vector<Source>> list_sources(const fs::path& folder) {
    std::vector<Source> sources;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec)
        return fail(io_error(ec));
    for (; it != end; it.increment(ec)) {
        if (ec)
            return fail(io_error(ec));
        const auto status = it->symlink_status(ec);
        if (ec)
            return fail(io_error(ec));
        const std::string rel = it->path().lexically_relative(folder).generic_string();
        if (fs::is_symlink(status))
            return fail("bad_build", "symbolic links are not published: " + rel);
        if (fs::is_directory(status))
            continue;
        if (!fs::is_regular_file(status))
            return fail("bad_build", "not a regular file: " + rel);
        if (!engine::is_safe_relative_path(rel))
            return fail("bad_build", "unsafe path in build: " + rel);
        if (!engine::target_of_path(rel) || rel.find('/') == std::string::npos)
            return fail("bad_build", rel + " isn't inside an install target");
        const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
        sources.push_back(Source{rel, it->path(), exec});
    }
    std::sort(sources.begin(), sources.end(),
              [](const Source& a, const Source& b) { return a.path < b.path; });
    return sources;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    static constexpr char digits[] = "0123456789abcdef";
                    out += "\\u00";
                    out += digits[c >> 4];
                    out += digits[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_string_list(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        append_json_string(out, items[i]);
    }
    out += ']';
}

}  // namespace

Result<model::Manifest> publish_build(const BuildInput& input, const fs::path& chunk_dir) {
    if (input.chunk_size == 0 || input.chunk_size > engine::max_chunk_size)
        return fail("bad_build", "chunk size must be 1 to 4 MiB");
    LT_ASSIGN_OR_RETURN(auto sources, list_sources(input.folder));
    std::error_code ec;
    fs::create_directories(chunk_dir, ec);
    if (ec)
        return fail(io_error(ec));

    model::Manifest manifest{.format = 1, .files = {}};
    std::string block(input.chunk_size, '\0');
    for (const auto& source : sources) {
        int fd = ::open(source.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return fail(errno_error(errno));
        model::FileEntry entry{.path = source.path,
                               .size = 0,
                               .hash = {},
                               .executable = source.executable,
                               .chunks = {}};
        Blake3 whole;
        Result<void> status;
        for (;;) {
            // Fill a whole block, so chunk boundaries do not depend on how reads split.
            std::size_t filled = 0;
            while (filled < block.size()) {
                ssize_t n = ::read(fd, block.data() + filled, block.size() - filled);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    status = fail(errno_error(errno));
                    break;
                }
                if (n == 0)
                    break;
                filled += static_cast<std::size_t>(n);
            }
            if (!status || filled == 0)
                break;
            const std::string_view plain(block.data(), filled);
            whole.update(plain);
            const std::string id = blake3_hex(as_bytes(plain));
            const fs::path frame_path = chunk_dir / id;
            if (!fs::exists(frame_path, ec)) {
                status = write_file_atomically(
                    frame_path, seal_chunk(input.key, id, plain, input.zstd_level),
                    chunk_dir / (id + ".part"));
                if (!status)
                    break;
            }
            entry.chunks.push_back(model::ChunkRef{
                .id = id, .offset = entry.size, .size = static_cast<std::uint32_t>(filled)});
            entry.size += filled;
            if (filled < block.size())
                break;
        }
        ::close(fd);
        LT_TRY(status);
        entry.hash = to_hex(whole.finish());
        manifest.files.push_back(std::move(entry));
    }
    if (auto valid = engine::validate_manifest(manifest); !valid)
        return fail(valid.error().to_error("bad_build"));
    return manifest;
}

std::string manifest_json(const model::Manifest& manifest) {
    std::string out = "{\"format\":" + std::to_string(manifest.format) + ",\"files\":[";
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const auto& file = manifest.files[i];
        if (i > 0)
            out += ',';
        out += "{\"path\":";
        append_json_string(out, file.path);
        out += ",\"size\":" + std::to_string(file.size) + ",\"hash\":";
        append_json_string(out, file.hash);
        out += file.executable ? ",\"executable\":true" : ",\"executable\":false";
        out += ",\"chunks\":[";
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            const auto& chunk = file.chunks[k];
            if (k > 0)
                out += ',';
            out += "{\"id\":\"" + chunk.id + "\",\"offset\":" + std::to_string(chunk.offset) +
                   ",\"size\":" + std::to_string(chunk.size) + "}";
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

std::string install_answer_json(const Release& release, const model::Manifest& manifest,
                                const engine::ContentKey& key) {
    std::vector<std::string> defaults = release.default_targets;
    if (defaults.empty()) {
        for (auto target : engine::targets_in_paths(manifest.files))
            defaults.emplace_back(engine::target_name(target));
    }
    std::string out = "{\n  \"slug\": ";
    append_json_string(out, release.slug);
    out += ",\n  \"name\": ";
    append_json_string(out, release.name);
    out += ",\n  \"kind\": ";
    append_json_string(out, release.kind);
    out += ",\n  \"channel\": ";
    append_json_string(out, release.channel);
    out += ",\n  \"build_id\": ";
    append_json_string(out, release.build_id);
    out += ",\n  \"version\": ";
    append_json_string(out, release.version);
    out += ",\n  \"platform\": \"windows\",\n  \"launch_path\": ";
    if (release.launch_path)
        append_json_string(out, *release.launch_path);
    else
        out += "null";
    out += ",\n  \"launch_args\": [],\n  \"manifest\": " + manifest_json(manifest);
    out += ",\n  \"depot_key\": ";
    append_json_string(out, key_to_base64(key));
    out += ",\n  \"chunk_base_url\": ";
    append_json_string(out, release.chunk_base_url);
    out += ",\n  \"required_targets\": ";
    append_string_list(out, release.required_targets);
    out += ",\n  \"default_targets\": ";
    append_string_list(out, defaults);
    out += ",\n  \"archs\": [\"x86_64\"]";
    if (release.windows_json)
        out += ",\n  \"windows\": " + *release.windows_json;
    out += "\n}\n";
    return out;
}

std::string key_to_base64(const engine::ContentKey& key) {
    unsigned char out[45] = {};
    int n = EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::optional<engine::ContentKey> key_from_base64(std::string_view text) {
    if (text.size() != 44 || text[43] != '=' || text[42] == '=')
        return std::nullopt;
    unsigned char out[33] = {};
    if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33)
        return std::nullopt;
    engine::ContentKey key;
    std::copy_n(out, key.size(), key.begin());
    // Only the canonical text of these 32 bytes is accepted.
    if (key_to_base64(key) != text)
        return std::nullopt;
    return key;
}

}  // namespace lt::publish
