#include "client/engine/stored_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "client/engine/manifest.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/unique_fd.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

// A build manifest lists every file of a build, a few hundred bytes each: it is read back
// whatever size an install answer (at most 256 MiB) brought it in.
constexpr std::uint64_t max_record_size = 512ull << 20;

// No file entry of the compact form is shorter: its keys and its 64-digit hash alone take this.
constexpr std::uint64_t smallest_entry_text = 120;

template <class T, class Parse>
std::optional<T> read_record(const fs::path& file, Parse parse) {
    auto text = read_small_file(file, max_record_size);
    if (!text)
        return std::nullopt;
    auto value = parse(*text);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

// A stored record is replaced whole: "<name>.tmp" beside it, flushed, renamed over it.
Result<void> write_record(const fs::path& product_dir, std::string_view name,
                          std::string_view bytes) {
    fs::path target = product_dir / name;
    fs::path temp = product_dir / (std::string(name) + ".tmp");
    return write_file_atomically(target, bytes, temp);
}

}  // namespace

bool read_stored_files(const fs::path& product_dir, StoredFiles& files) {
    // We wrote it from a checked build, but it is read back from a folder the user can change:
    // checked again, so no path in it leads outside the install folders.
    const fs::path file = product_dir / manifest_file_name;
    // A block at a time, so that a large build's text is never held beside its files.
    if (auto opened = open_regular_file(file, Links::refuse);
        opened && opened->size <= max_record_size) {
        // Read from the disk ahead while the part already read is parsed: a large build's
        // records are hundreds of MB, read once from start to end.
        (void)::posix_fadvise(opened->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        (void)::posix_fadvise(opened->fd.get(), 0, 0, POSIX_FADV_WILLNEED);
        std::uint64_t total = 0;
        bool failed = false;
        auto read = [&](std::span<char> into) -> std::size_t {
            for (;;) {
                const ssize_t n = ::read(opened->fd.get(), into.data(), into.size());
                if (n < 0 && errno == EINTR)
                    continue;
                total += n > 0 ? static_cast<std::uint64_t>(n) : 0;
                failed = failed || n < 0 || total > max_record_size;
                return failed || n < 0 ? 0 : static_cast<std::size_t>(n);
            }
        };
        // Room for the most entries the text can hold, kept once instead of moved as the list
        // doubles: what no entry fills is never touched.
        files.expect(static_cast<std::size_t>(opened->size / smallest_entry_text));
        ManifestCheck check([&](std::uint32_t i) { return files.path(i); });
        bool refused = false;
        const bool read_whole = model::read_compact_manifest(
            read,
            [&](std::uint32_t format) {
                refused = !ManifestCheck::format(format);
                return !refused;
            },
            [&](model::FileEntry&& entry) {
                refused = !check.file(entry);
                if (!refused)
                    files.take(std::move(entry));
                return !refused;
            });
        // A file that breaks a rule is no manifest's, whatever follows it.
        if (refused)
            return false;
        if (read_whole && !failed)
            return check.finish().has_value();
        files.clear();
    }
    // A text in any other form than the compact one we write is read whole.
    auto text = read_small_file(file, max_record_size);
    if (!text)
        return false;
    auto manifest = model::parse_manifest(*text);
    text = std::string();
    if (!manifest || !validate_manifest(*manifest))
        return false;
    for (model::FileEntry& entry : manifest->files) files.take(std::move(entry));
    return true;
}

std::optional<model::Manifest> read_stored_manifest(const fs::path& product_dir) {
    class Whole final : public StoredFiles {
    public:
        void expect(std::size_t files_at_most) override { files.reserve(files_at_most); }
        void take(model::FileEntry&& file) override { files.push_back(std::move(file)); }
        std::string_view path(std::uint32_t i) const override { return files[i].path; }
        void clear() override { files.clear(); }
        std::vector<model::FileEntry> files;
    };
    Whole whole;
    if (!read_stored_files(product_dir, whole))
        return std::nullopt;
    // Of the one format there is: the files' check refuses any other.
    return model::Manifest{1, std::move(whole.files)};
}

Result<std::optional<model::Manifest>> load_stored_manifest(const fs::path& product_dir) {
    auto text = read_small_file(product_dir / manifest_file_name, max_record_size);
    if (!text && text.error().code == "not_found")
        return std::nullopt;
    if (!text)
        return fail("records_unreadable", text.error().message);
    auto manifest = model::parse_manifest(*text);
    text = std::string();  // a large build's text is not held beside its manifest
    if (!manifest)
        return fail("records_unreadable", manifest.error().message);
    if (manifest->format > 1)
        return fail("records_newer", "format " + std::to_string(manifest->format));
    if (auto valid = validate_manifest(*manifest); !valid)
        return fail("records_unreadable", valid.error().message);
    return std::move(*manifest);
}

std::optional<model::Applied> read_applied(const fs::path& product_dir) {
    return read_record<model::Applied>(product_dir / applied_file_name, model::parse_applied);
}

Result<void> write_stored_manifest(const fs::path& product_dir, const model::Manifest& manifest,
                                   std::string* digest) {
    // Written as it is made: a large build's manifest text is never held whole.
    Blake3 hasher;
    LT_TRY(write_file_atomically_in_pieces(
        product_dir / manifest_file_name,
        [&](const WritePiece& write) {
            return model::write_manifest_text(
                [&](std::string_view piece) -> Result<void> {
                    if (digest)
                        hasher.update(piece);
                    return write(piece);
                },
                manifest);
        },
        product_dir / (std::string(manifest_file_name) + ".tmp")));
    if (digest)
        *digest = to_hex(hasher.finish());
    return {};
}

Result<void> write_applied(const fs::path& product_dir, const model::Applied& applied) {
    std::string text;
    model::serialize_applied(text, applied);
    return write_record(product_dir, applied_file_name, text);
}

bool listed_by_helper(const fs::path& product_dir, const std::optional<std::string>& generation) {
    if (!generation)
        return false;
    auto noted = read_small_file(product_dir / listed_file_name, 256);
    const std::string in_generation = "\n" + *generation + "\n";
    if (!noted || !noted->ends_with(in_generation))
        return false;
    // Hashed as it is read: a large product's manifest is hundreds of megabytes.
    auto digest = hash_file(product_dir / manifest_file_name);
    return digest && *noted == *digest + in_generation;
}

Result<void> note_listed_by_helper(const fs::path& product_dir, std::string_view digest,
                                   std::string_view generation) {
    return write_record(product_dir, listed_file_name,
                        std::string(digest) + "\n" + std::string(generation) + "\n");
}

std::optional<model::Damaged> read_damaged(const fs::path& product_dir) {
    auto damaged =
        read_record<model::Damaged>(product_dir / damaged_file_name, model::parse_damaged);
    if (damaged && damaged->empty())
        return std::nullopt;
    return damaged;
}

Result<void> write_damaged(const fs::path& product_dir, const model::Damaged& damaged) {
    const fs::path file = product_dir / damaged_file_name;
    // Named: something else at its name (a folder, say) stops every verify until it goes.
    auto named = [&](const Error& error) {
        return Error{error.code, file.string() + ": " + error.message};
    };
    if (damaged.empty()) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return fail(named(errno_error(errno)));
        return {};
    }
    std::error_code ec;
    fs::create_directories(product_dir, ec);
    if (ec)
        return fail(named(io_error(ec)));
    LT_ASSIGN_OR_RETURN(std::string text, model::damaged_text(damaged));
    if (auto written = write_record(product_dir, damaged_file_name, text); !written)
        return fail(named(written.error()));
    return {};
}

std::map<std::string, std::string> read_followed(const fs::path& product_dir) {
    std::map<std::string, std::string> builds;
    if (auto followed =
            read_record<model::Followed>(product_dir / followed_file_name, model::parse_followed))
        for (model::FollowedFile& file : followed->files)
            builds.insert_or_assign(std::move(file.path), std::move(file.hash));
    return builds;
}

Result<void> write_followed(const fs::path& product_dir,
                            const std::map<std::string, std::string>& builds) {
    const fs::path file = product_dir / followed_file_name;
    if (builds.empty()) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return fail(errno_error(errno));
        return {};
    }
    model::Followed followed;
    for (const auto& [path, hash] : builds) followed.files.push_back({path, hash});
    LT_ASSIGN_OR_RETURN(std::string text, model::followed_text(followed));
    return write_record(product_dir, followed_file_name, text);
}

Result<void> drop_pending(const fs::path& product_dir) {
    if (::unlink((product_dir / pending_file_name).c_str()) != 0 && errno != ENOENT)
        return fail(errno_error(errno));
    UniqueFd dir(::open(product_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return fail(errno_error(errno));
    if (auto ec = sync_folder(dir.get()))
        return fail(io_error(ec));
    return {};
}

bool intent_stands(const fs::path& product_dir) {
    return exists_no_follow(product_dir / pending_file_name);
}

std::optional<std::string> read_pending_text(const fs::path& product_dir) {
    auto text = read_small_file(product_dir / pending_file_name, max_pending_size);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

std::optional<model::PendingChange> read_pending(const fs::path& product_dir) {
    // Only a file of ours: anything else there (a FIFO, a link to a device) is no intent.
    auto text = read_pending_text(product_dir);
    if (!text)
        return std::nullopt;
    auto change = model::parse_pending(*text);
    if (!change)
        return std::nullopt;
    return std::move(*change);
}

Result<void> write_pending(const fs::path& product_dir, const model::PendingChange& change) {
    // A folder that a power cut could take back would take the intent with it.
    LT_TRY(make_folders_durably(product_dir));
    // Written as it is made: a large build's intent text is never held whole.
    return write_file_atomically_in_pieces(
        product_dir / pending_file_name,
        [&](const WritePiece& write) { return model::write_pending_text(write, change); },
        product_dir / (std::string(pending_file_name) + ".tmp"));
}

Result<void> restore_pending(const fs::path& product_dir,
                             const std::optional<std::string>& earlier) {
    if (!earlier)
        return drop_pending(product_dir);
    return write_file_atomically(product_dir / pending_file_name, *earlier,
                                 product_dir / (std::string(pending_file_name) + ".tmp"));
}

}  // namespace lt::engine
