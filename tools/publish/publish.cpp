/*
 * Turns a build folder into a manifest and a store of sealed chunks. list_sources walks the
 * folder, keeps only regular files inside an install target and sorts them by path. publish_build
 * then cuts each file into fixed-size blocks and names each block by the BLAKE3 hex of its plain
 * bytes. It seals new blocks into the chunk folder and requires that frames already there open
 * with this build's key. The key helpers convert the content key to and from padded standard
 * Base64.
 */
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
#include "core/unique_fd.h"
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
        // Links are refused instead of followed. symlink_status sees the link itself, and
        // directories are only descended into.
        if (fs::is_symlink(status))
            return fail("bad_build", "symbolic links are not published: " + rel);
        if (fs::is_directory(status))
            continue;
        if (!fs::is_regular_file(status))
            return fail("bad_build", "not a regular file: " + rel);
        if (!engine::is_safe_relative_path(rel))
            return fail("bad_build", "unsafe path in build: " + rel);
        // A file must sit in a subfolder and its path must map to an install target through
        // engine::target_of_path, so a file at the top of the folder is refused.
        if (!engine::target_of_path(rel) || rel.find('/') == std::string::npos)
            return fail("bad_build", rel + " isn't inside an install target");
        // Only the owner's execute bit decides the executable flag.
        const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
        sources.push_back(Source{rel, it->path(), exec});
    }
    // Sorting by the slash-separated relative path makes the manifest's file order independent of
    // the directory iteration order.
    std::sort(sources.begin(), sources.end(),
              [](const Source& a, const Source& b) { return a.path < b.path; });
    return sources;
}

}  // namespace

Result<model::Manifest> publish_build(const BuildInput& input, const fs::path& chunk_dir) {
    // The size is checked before anything is read or written, so a bad size leaves the chunk
    // folder untouched.
    if (input.chunk_size == 0 || input.chunk_size > engine::max_chunk_size)
        return fail("bad_build", "chunk size must be 1 to 4 MiB");
    LT_ASSIGN_OR_RETURN(auto sources, list_sources(input.folder));
    std::error_code ec;
    fs::create_directories(chunk_dir, ec);
    if (ec)
        return fail(io_error(ec));

    model::Manifest manifest{.format = 1, .files = {}};
    // One buffer of chunk_size bytes is reused for every block of every file.
    std::string block(input.chunk_size, '\0');
    for (const auto& source : sources) {
        // O_NOFOLLOW makes the open fail if the listed path has since become a link.
        UniqueFd fd(::open(source.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd)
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
                ssize_t n = ::read(fd.get(), block.data() + filled, block.size() - filled);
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
            // A read error ends the file. A block that got no bytes means end of file, so an empty
            // file gets no chunks, and a file of exactly n blocks stops on the empty read for
            // block n+1.
            if (!status || filled == 0)
                break;
            const std::string_view plain(block.data(), filled);
            whole.update(plain);
            // The id depends only on the plain bytes, so equal blocks, whether in one file, across
            // files or across builds, share one frame in the store.
            const std::string id = blake3_hex(as_bytes(plain));
            const fs::path frame_path = chunk_dir / id;
            if (!fs::exists(frame_path, ec)) {
                // The frame goes through the <id>.part temporary path given to
                // write_file_atomically.
                status = write_file_atomically(frame_path,
                                               seal_chunk(input.key, id, plain, input.zstd_level),
                                               chunk_dir / (id + ".part"));
                if (!status)
                    break;
            } else {
                // The store is shared by releases with keys of their own: a frame already there
                // is only reused when this build's key opens it.
                auto frame = read_file(frame_path);
                if (!frame) {
                    status = fail(std::move(frame).error());
                    break;
                }
                if (!engine::open_sealed_chunk(input.key, id, *frame)) {
                    status = fail("bad_build", "chunk " + id +
                                                   " is already in the store, sealed with another "
                                                   "key or damaged");
                    break;
                }
            }
            // Offsets follow on from the file's size so far. With a chunk size of 4, a 10-byte
            // file gets chunks at offsets 0, 4 and 8 with sizes 4, 4 and 2.
            entry.chunks.push_back(model::ChunkRef{
                .id = id, .offset = entry.size, .size = static_cast<std::uint32_t>(filled)});
            entry.size += filled;
            // A short block can only come from end of file, so the loop stops without another
            // read.
            if (filled < block.size())
                break;
        }
        LT_TRY(status);
        // The file hash is BLAKE3 over all of the file's bytes, fed block by block, and is
        // separate from the chunk ids.
        entry.hash = to_hex(whole.finish());
        manifest.files.push_back(std::move(entry));
    }
    // The finished manifest must also pass engine::validate_manifest before it is returned.
    LT_TRY(engine::validate_manifest(manifest));
    return manifest;
}

Result<std::string> install_answer_json(const model::Install& answer) {
    LT_ASSIGN_OR_RETURN(std::string text, json::to_json(answer, json::Style::pretty));
    // Pretty-printed with a final newline, as written to installs/<slug>/<channel>.json.
    return text + "\n";
}

std::string key_to_base64(const engine::ContentKey& key) {
    // 32 bytes encode to 44 Base64 characters. The 45th byte holds the NUL that EVP_EncodeBlock
    // appends, and it is not copied.
    unsigned char out[45] = {};
    int n = EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::optional<engine::ContentKey> key_from_base64(std::string_view text) {
    // The padded text of 32 bytes is 44 characters ending in exactly one '='. A second '=' would
    // mean only 31 bytes.
    if (text.size() != 44 || text[43] != '=' || text[42] == '=')
        return std::nullopt;
    unsigned char out[33] = {};
    // EVP_DecodeBlock counts the padded group as 3 bytes, so a valid text gives 33, and only the
    // first 32 bytes form the key.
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
