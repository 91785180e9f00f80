#include "client/engine/install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "client/engine/file_ops_plan.h"
#include "client/engine/installed_verify.h"
#include "client/engine/manifest.h"
#include "client/engine/pending.h"
#include "client/engine/stored_records.h"
#include "client/engine/targets.h"
#include "client/engine/winlayout.h"
#include "client/logging/format_size.h"
#include "client/logging/logger.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/stop_point.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "platform/free_space.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "client_lib::library::engine";

using model::AppDirBase;
using model::FileEntry;
using model::InstallTarget;
using model::Manifest;

bool is_plain_file_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where the Applications target goes for a layout: none, or the base of its application folder.
enum class AppBase { none, program_files, user_programs };

AppBase app_base(const model::WindowsInstall* layout) {
    if (!layout)
        return AppBase::none;
    if (layout->app_dir && layout->app_dir->base == AppDirBase::local_app_data_programs)
        return AppBase::user_programs;
    return AppBase::program_files;
}

// The whole cache file into `out` when it is exactly `size` bytes long.
Result<bool> read_cached(const fs::path& file, std::uint32_t size, std::string& out) {
    // Not a regular file (a FIFO would block the open itself): fetched again in its place.
    auto opened = open_regular_file(file, Links::refuse);
    if (!opened && opened.error().code == "not_regular")
        return false;
    if (!opened)
        return fail("io", opened.error().message);
    const UniqueFd& fd = opened->fd;
    if (opened->size != size)
        return false;
    out.resize(size);
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno_error(errno));
        if (n == 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

fs::file_type type_no_follow(const fs::path& path) {
    std::error_code ec;  // missing reads as not_found
    return fs::symlink_status(path, ec).type();
}

// The staged file's path below `staging`, with its folders made. The staging folder is the
// launcher's own scratch space: whatever an earlier attempt of another build left in the way (a
// file or link where a folder belongs, a folder where the file belongs) is cleared.
Result<fs::path> make_way(const fs::path& staging, std::string_view build_path) {
    auto cant = [](std::string_view what, const fs::path& path, const std::error_code& ec) {
        return fail("io", std::string(what) + " " + path.string() + ": " + ec.message());
    };
    fs::path at = staging;
    std::error_code ec;
    fs::create_directories(at, ec);
    if (ec)
        return cant("can't create", at, ec);
    std::string_view rest = build_path;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
        at /= rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
        fs::file_type there = type_no_follow(at);
        if (there == fs::file_type::directory)
            continue;
        if (there != fs::file_type::not_found && !fs::remove(at, ec) && ec)
            return cant("can't clear", at, ec);
        if (!fs::create_directory(at, ec) && ec)
            return cant("can't create", at, ec);
    }
    at /= rest;
    fs::file_type there = type_no_follow(at);
    if (there == fs::file_type::directory)
        fs::remove_all(at, ec);
    else if (there != fs::file_type::regular && there != fs::file_type::not_found)
        fs::remove(at, ec);  // a link is replaced, never written through
    if (ec)
        return cant("can't clear", at, ec);
    return at;
}

bool holds_chunk(std::string_view bytes, const model::ChunkRef& chunk) {
    return bytes.size() == chunk.size && blake3_hex(as_bytes(bytes)) == chunk.id;
}

// The state of one run of the second half: staging files from installed files, the cache and
// the chunk store.
class Stager {
public:
    Stager(const InstallRequest& request, const ChunkDownloads& downloads,
           const std::map<std::string, ReuseSource>& reuse)
        : request_(request), downloads_(downloads), reuse_(reuse) {}

    // Chunks fetched during this run have been checked against their id already.
    void trust(const model::ChunkRef& chunk) { fresh_.insert(chunk.id); }
    std::uint64_t refetched_bytes() const { return refetched_; }

    Result<void> stage(const FileEntry& entry, const fs::path& staging) {
        LT_ASSIGN_OR_RETURN(fs::path staged, make_way(staging, entry.path));
        auto cant_write = [&](const Error& error) {
            return fail("io", "can't write " + staged.string() + ": " + error.message);
        };
        UniqueFd fd(
            ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd)
            return cant_write(errno_error(errno));
        Blake3 hasher;
        for (const auto& chunk : entry.chunks) {
            LT_TRY(chunk_bytes(chunk));
            hasher.update(as_bytes(buffer_));
            if (auto written = write_all(fd.get(), buffer_); !written)
                return cant_write(written.error());
        }
        if (::close(fd.release()) != 0)
            return cant_write(errno_error(errno));
        if (to_hex(hasher.finish()) != entry.hash)
            return fail("corrupt", entry.path + " didn't match its checksum; try again");
        return {};
    }

private:
    // The chunk's plain bytes into buffer_: from an installed file or the cache, each checked
    // against the chunk id, else fetched again from the store.
    Result<void> chunk_bytes(const model::ChunkRef& chunk) {
        if (auto found = reuse_.find(chunk.id); found != reuse_.end()) {
            const ReuseSource& source = found->second;
            if (auto path = install_path(request_.locations, source.path)) {
                auto bytes = read_chunk_from_file(*path, {chunk.id, source.offset, source.size});
                if (bytes && holds_chunk(*bytes, chunk)) {
                    buffer_ = std::move(*bytes);
                    return {};
                }
            }
        }
        const fs::path cached = downloads_.cache_dir / chunk.id;
        if (!fresh_.contains(chunk.id)) {
            auto read = read_cached(cached, chunk.size, buffer_);
            if (read && *read && holds_chunk(buffer_, chunk)) {
                fresh_.insert(chunk.id);
                return {};
            }
            // A torn or damaged cache file, or a changed installed file: fetch it again.
            std::error_code ec;
            fs::remove(cached, ec);
            ChunkDownloads quiet = downloads_;
            quiet.progress = nullptr;
            LT_TRY(download_chunk(quiet, chunk));
            refetched_ += chunk.size;
            fresh_.insert(chunk.id);
        }
        auto read = read_cached(cached, chunk.size, buffer_);
        if (!read)
            return fail("io", "I/O error: " + read.error().message);
        if (!*read)
            return fail("io", "I/O error: " + chunk.id + " changed in the cache");
        return {};
    }

    const InstallRequest& request_;
    const ChunkDownloads& downloads_;
    const std::map<std::string, ReuseSource>& reuse_;
    std::unordered_set<std::string> fresh_;
    std::uint64_t refetched_ = 0;
    std::string buffer_;  // one chunk at a time
};

// What staging adds on disk: a file staged by an earlier attempt is rewritten in place, so only
// the part it doesn't have yet takes new room.
std::uint64_t still_to_stage(const Manifest& working, const fs::path& staging,
                             std::span<const std::string> writes) {
    std::uint64_t total = 0;
    for (const std::string& path : writes) {
        std::uint64_t size = find_file_entry(working, path)->size;
        struct stat st {};
        std::uint64_t there = 0;
        if (::lstat((staging / path).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            there = std::min(size, static_cast<std::uint64_t>(st.st_size));
        total += size - there;
    }
    return total;
}

std::optional<model::Applied> make_applied(const InstallRequest& request, const Manifest& working) {
    const auto& layout = request.locations.layout;
    if (!layout)
        return std::nullopt;
    bool desktop_default = std::any_of(
        layout->shortcuts.begin(), layout->shortcuts.end(), [](const model::WindowsShortcut& s) {
            return s.location == model::ShortcutLocation::desktop && s.default_on;
        });
    std::uint64_t bytes = total_file_size(working.files);
    std::uint64_t kb = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
    return model::Applied{*layout, request.answer.version,
                          request.locations.desktop_shortcut.value_or(desktop_default),
                          static_cast<std::uint32_t>(std::min<std::uint64_t>(kb, 0xFFFFFFFFu))};
}

// The files the product already has intact. Files of the previous install are presumed intact by
// their stored entry (their length is compared later) and only paths new to the product are
// hashed. After a plan that stopped half way nothing is presumed: every file of the build is
// hashed, and whatever else the records and the intent name is there to be removed.
Result<std::vector<FileEntry>> installed_intact(
    const InstallRequest& request, std::uint32_t format, const std::vector<FileEntry>& target_files,
    const std::optional<Manifest>& stored, const std::optional<model::PendingChange>& pending) {
    const InstallLocations& locations = request.locations;
    std::set<std::string_view> presumed;
    if (stored && !pending)
        for (const FileEntry& entry : stored->files) presumed.insert(entry.path);
    Manifest candidates{format, {}};
    for (const FileEntry& entry : target_files)
        if (!presumed.contains(entry.path))
            candidates.files.push_back(entry);
    LT_ASSIGN_OR_RETURN(Manifest found,
                        find_intact_files(locations, candidates, *request.reporter, request.stop));

    std::vector<FileEntry> intact;
    if (stored && !pending)
        intact = stored->files;
    intact.insert(intact.end(), found.files.begin(), found.files.end());
    if (pending) {
        std::set<std::string> known;
        for (const FileEntry& entry : intact) known.insert(entry.path);
        for (const FileEntry& entry : target_files) known.insert(entry.path);
        auto maybe_there = [&](FileEntry entry) {
            if (known.insert(entry.path).second)
                intact.push_back(std::move(entry));
        };
        if (stored)
            for (const FileEntry& entry : stored->files) maybe_there(entry);
        for (const FileEntry& entry : pending->manifest.files) maybe_there(entry);
        for (const std::string& path : pending->removes)
            maybe_there(FileEntry{path, 0, {}, false, {}});
    }
    return intact;
}

// Another installed product's file is never replaced with other content: the build is refused
// before anything is fetched, naming both products.
Result<void> keep_others_files(const InstallRequest& request, const Manifest& working,
                               std::span<const std::string> writes) {
    for (const std::string& path : writes) {
        auto full = install_path(request.locations, path);
        auto claim = full ? request.claimed.find(*full) : request.claimed.end();
        if (claim != request.claimed.end() &&
            !claim->second.hashes.contains(find_file_entry(working, path)->hash))
            return fail("bad_build", fmt::format("{} can't install {}: {} has another file there.",
                                                 request.answer.name, path, claim->second.product));
    }
    return {};
}

// ... nor removed: it stays for the product that lists it.
void drop_others_files(const InstallRequest& request, std::vector<std::string>& removes) {
    std::erase_if(removes, [&](const std::string& path) {
        auto full = install_path(request.locations, path);
        return full && request.claimed.contains(*full);
    });
}

}  // namespace

Result<ContentKey> decode_content_key(std::string_view text) {
    auto invalid = [] { return fail("bad_build", "invalid content key"); };
    if (text.size() != 44 || text[43] != '=' || text[42] == '=')
        return invalid();
    unsigned char out[33] = {};
    if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33)
        return invalid();
    ContentKey key;
    std::copy_n(out, key.size(), key.begin());
    // Only the canonical text of these 32 bytes: no stray bits in the last character.
    unsigned char again[45] = {};
    EVP_EncodeBlock(again, key.data(), static_cast<int>(key.size()));
    if (std::string_view(reinterpret_cast<const char*>(again), 44) != text)
        return invalid();
    return key;
}

FileChanges plan_file_changes(std::span<const FileEntry> targets, std::span<const FileEntry> intact,
                              const std::set<std::string>& repair,
                              const InstallLocations& locations) {
    FileChanges changes;
    for (const FileEntry& entry : intact) {
        if (repair.contains(entry.path))
            continue;
        auto path = install_path(locations, entry.path);
        if (!path)
            continue;
        // A folder of the same length is no installed file (links are followed, as the
        // placement would replace a link to a file).
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != entry.size)
            continue;
        changes.present.emplace(entry.path, entry);
        for (const auto& chunk : entry.chunks)
            changes.reuse.emplace(chunk.id, ReuseSource{entry.path, chunk.offset, chunk.size});
    }
    std::set<std::string_view> target_paths;
    for (const FileEntry& entry : targets) target_paths.insert(entry.path);
    for (const FileEntry& entry : intact)
        if (!target_paths.contains(entry.path))
            changes.removes.push_back(entry.path);
    std::unordered_set<std::string> needed_ids;
    for (const FileEntry& entry : targets) {
        auto found = changes.present.find(entry.path);
        if (found != changes.present.end() && found->second.hash == entry.hash &&
            found->second.executable == entry.executable)
            continue;
        changes.writes.push_back(entry.path);
        for (const auto& chunk : entry.chunks) {
            if (changes.reuse.contains(chunk.id) || !needed_ids.insert(chunk.id).second)
                continue;
            changes.needed.push_back(chunk);
        }
    }
    return changes;
}

Result<void> check_disk_space(const SpaceNeeded& needed, std::optional<std::uint64_t> available) {
    if (!available)
        return {};
    std::uint64_t total = needed.place + needed.stage + needed.download;
    if (total <= *available)
        return {};
    std::uint64_t short_by = total - *available;
    std::string more;
    if (short_by >= 100'000'000) {
        more = fmt::format("{:.1f} GB", static_cast<double>(short_by) / 1e9);
    } else {
        // Rounded up, so that a shortfall of a few bytes never reads as nothing.
        std::uint64_t tenths = (short_by + 99'999) / 100'000;
        more = fmt::format("{}.{} MB", tenths / 10, tenths % 10);
    }
    return fail("disk_full", "Not enough space: needs " + more + " more");
}

std::string install_summary_line(std::string_view slug, std::size_t files_to_write,
                                 std::size_t paths_to_remove, std::size_t chunks_to_download,
                                 std::uint64_t bytes_to_download, std::uint64_t bytes_needed) {
    return fmt::format(
        "{}: {} files to write, {} to remove; {} chunks ({}) to download, {} "
        "already cached or reused",
        slug, files_to_write, paths_to_remove, chunks_to_download,
        logging::format_size(bytes_to_download),
        logging::format_size(bytes_needed - bytes_to_download));
}

Result<Manifest> check_build(const model::Install& answer, const std::set<InstallTarget>& targets,
                             const InstallLocations& locations) {
    LT_TRY(validate_manifest(answer.manifest));
    if (!arch_supported(host_arch, answer.archs))
        return fail("unsupported_arch", incompatible_reason(answer.archs, answer.platform));
    for (const FileEntry& entry : answer.manifest.files) {
        if (!target_of_path(entry.path) || entry.path.find('/') == std::string::npos)
            return fail("bad_build", entry.path +
                                         " isn't under Applications/, VST3/, Components/, CLAP/ "
                                         "or Support/");
    }
    // Texts of the layout become paths and shortcut files: refuse unsafe ones before anything
    // is fetched.
    if (locations.layout)
        LT_TRY(check_layout_paths(*locations.layout));
    if (answer.launch_path && !is_safe_relative_path(*answer.launch_path))
        return fail(unsafe_path_error(*answer.launch_path));

    Manifest working{answer.manifest.format, {}};
    for (const FileEntry& entry : answer.manifest.files)
        if (targets.contains(*target_of_path(entry.path)))
            working.files.push_back(entry);
    if (working.files.empty())
        return fail("nothing_selected",
                    "Choose at least one format of " + answer.name + " to install.");
    for (const FileEntry& entry : working.files) LT_TRY(install_path(locations, entry.path));
    return working;
}

Result<InstallOutcome> install_build(const InstallRequest& request) {
    const model::Install& answer = request.answer;
    const InstallLocations& locations = request.locations;
    ProgressReporter& reporter = *request.reporter;
    const model::WindowsInstall* new_layout = locations.layout ? &*locations.layout : nullptr;

    reporter.phase(model::JobPhase::preparing, 0);
    LT_ASSIGN_OR_RETURN(Manifest working, check_build(answer, request.targets, locations));
    LT_ASSIGN_OR_RETURN(ContentKey key, decode_content_key(answer.depot_key));

    const fs::path cache = request.product_dir / "cache";
    const fs::path staging = request.product_dir / "staging";
    {
        std::error_code ec;
        fs::create_directories(cache, ec);
        if (ec)
            return fail(io_error(ec));
    }

    std::optional<model::Applied> stored_applied = read_applied(request.product_dir);
    std::optional<Manifest> stored = read_stored_manifest(request.product_dir);
    const model::WindowsInstall* old_layout = stored_applied ? &stored_applied->layout : nullptr;

    if (!locations.install_root && stored &&
        std::any_of(stored->files.begin(), stored->files.end(), [](const FileEntry& e) {
            return target_of_path(e.path) == InstallTarget::applications;
        })) {
        if (app_base(old_layout) != app_base(new_layout))
            return fail("layout_changed",
                        "This channel of " + answer.name +
                            " installs to a different place on Windows. Uninstall " + answer.name +
                            " first, then install it again.");
    }

    // Files the user may change that are already there are neither rewritten nor removed.
    std::vector<FileEntry> target_files;
    for (const FileEntry& entry : working.files) {
        bool kept = false;
        if (is_preserved(new_layout, entry.path))
            if (auto path = install_path(locations, entry.path))
                kept = exists_no_follow(*path);
        if (!kept)
            target_files.push_back(entry);
    }

    const std::optional<model::PendingChange> pending = read_pending(request.product_dir);
    LT_ASSIGN_OR_RETURN(std::vector<FileEntry> intact,
                        installed_intact(request, working.format, target_files, stored, pending));
    std::erase_if(intact, [&](const FileEntry& entry) {
        return is_preserved(new_layout, entry.path) || is_preserved(old_layout, entry.path);
    });
    for (const FileEntry& entry : intact) LT_TRY(install_path(locations, entry.path));

    FileChanges changes = plan_file_changes(target_files, intact, request.repair, locations);
    LT_TRY(keep_others_files(request, working, changes.writes));
    drop_others_files(request, changes.removes);

    std::vector<model::ChunkRef> to_download;
    for (const auto& chunk : changes.needed)
        if (chunk_not_cached(cache, chunk))
            to_download.push_back(chunk);
    const std::uint64_t bytes_to_download = total_chunk_size(to_download);
    const std::uint64_t bytes_needed = total_chunk_size(changes.needed);
    std::uint64_t bytes_to_write = 0;
    for (const auto& path : changes.writes) bytes_to_write += find_file_entry(working, path)->size;

    std::optional<std::uint64_t> available = request.free_space
                                                 ? request.free_space(request.product_dir)
                                                 : platform::available_bytes(request.product_dir);
    LT_TRY(check_disk_space(
        {bytes_to_write, still_to_stage(working, staging, changes.writes), bytes_to_download},
        available));

    LT_LOG_INFO(log_target, "{}",
                install_summary_line(answer.slug, changes.writes.size(), changes.removes.size(),
                                     to_download.size(), bytes_to_download, bytes_needed));

    // Second half: fetch, stage, apply, record.
    reporter.phase(model::JobPhase::downloading, bytes_needed);
    reporter.progress(bytes_needed - bytes_to_download);
    auto shared_reporter = request.reporter;
    ChunkDownloads downloads{
        request.fetcher,
        answer.chunk_base_url,
        key,
        cache,
        request.stop,
        [shared_reporter](std::uint64_t bytes) { shared_reporter->progress(bytes); },
        request.retry_base,
        request.retry_wait};
    if (!to_download.empty())
        LT_TRY(download_chunks(downloads, to_download));

    reporter.phase(model::JobPhase::installing, bytes_to_write);
    Stager stager(request, downloads, changes.reuse);
    for (const auto& chunk : to_download) stager.trust(chunk);
    for (const std::string& path : changes.writes) {
        LT_TRY(check_stop(request.stop));
        const FileEntry& entry = *find_file_entry(working, path);
        LT_TRY(stager.stage(entry, staging));
        reporter.progress(entry.size);
        stop_point("staging");
    }
    LT_TRY(check_stop(request.stop));

    std::optional<model::Applied> fresh_applied = make_applied(request, working);
    bool files_changed = !changes.writes.empty() || !changes.removes.empty();
    std::vector<Op> shell_ops =
        plan_windows_layout(stored_applied, fresh_applied, answer.slug, files_changed);

    std::vector<std::string> removal = changes.removes;
    bool registers = std::any_of(shell_ops.begin(), shell_ops.end(), [](const Op& op) {
        return std::holds_alternative<helper::op::UninstallEntry>(op);
    });
    if (fresh_applied && registers) {
        for (const std::string& path : legacy_uninstaller_paths(fresh_applied->layout)) {
            auto full = install_path(locations, path);
            if (!full || !is_plain_file_no_follow(*full))
                continue;
            // Windows names compare without case: the build's own uninstaller is never it.
            bool in_build =
                std::any_of(working.files.begin(), working.files.end(),
                            [&](const FileEntry& e) { return equals_ascii_nocase(e.path, path); });
            bool listed = std::find(removal.begin(), removal.end(), path) != removal.end();
            if (!in_build && !listed)
                removal.push_back(path);
        }
    }

    drop_others_files(request, removal);
    LT_ASSIGN_OR_RETURN(Plan plan, plan_file_ops(working, staging, changes.writes, removal, 0));
    for (Op& op : plan.ops) {
        if (auto* place = std::get_if<helper::op::Place>(&op))
            place->seed = is_preserved(
                new_layout, std::string(helper::target_name(place->root)) + "/" + place->path);
    }
    for (Op& op : shell_ops) plan.ops.push_back(std::move(op));

    model::PendingChange change{
        model::PendingAction::install, working, fresh_applied,
        request.record ? std::optional(request.record(working)) : std::nullopt, removal};
    std::vector<std::string> notes;
    if (!plan.ops.empty()) {
        if (request.before_apply)
            LT_TRY(request.before_apply());
        // The intent first: whatever stops the plan, the records and the intent still name
        // every file it may leave.
        if (auto written = write_pending(request.product_dir, change); !written)
            return fail("io",
                        "can't record what is about to be installed: " + written.error().message);
        LT_ASSIGN_OR_RETURN(helper::Report report,
                            request.applier->apply(plan, "install " + answer.name));
        LT_ASSIGN_OR_RETURN(notes, report_to_result(std::move(report)));
    }
    stop_point("recording");
    LT_TRY(commit_install(request.product_dir, change, request.records));

    InstallOutcome outcome;
    outcome.manifest = std::move(change.manifest);
    outcome.notes = std::move(notes);
    outcome.bytes_downloaded = bytes_to_download + stager.refetched_bytes();
    outcome.bytes_needed = bytes_needed;
    outcome.files_written = changes.writes.size();
    outcome.files_removed = removal.size();
    return outcome;
}

}  // namespace lt::engine
