#pragma once

// The first step of an install: check the build and decide what the install will do. It
// compares the build with what is installed (hashing the files it can't presume intact), plans
// the files to write and remove and the chunks to fetch, and checks the free space. It
// downloads nothing and changes nothing installed; its one write is the product folder with its
// chunk cache.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/install_locations.h"
#include "client/engine/install_request.h"
#include "client/engine/manifest.h"
#include "client/engine/plan_ops.h"
#include "client/engine/sealed_chunk.h"
#include "client/model/install.h"
#include "client/model/layout.h"
#include "client/model/manifest.h"
#include "core/result.h"

namespace lt::engine {

/// The intact files that are on disk with the length their entry gives, by path. It keeps
/// positions in the intact list (4 bytes a file), never copies of the entries: the list is
/// asked for them, and must outlive the index and never change.
class PresentFiles {
public:
    PresentFiles() = default;
    PresentFiles(std::span<const model::FileEntry> intact, std::vector<std::uint32_t> positions);

    /// The first such entry of the intact list with this path, or none.
    const model::FileEntry* find(std::string_view path) const;
    bool contains(std::string_view path) const { return find(path) != nullptr; }

private:
    std::span<const model::FileEntry> intact_;
    std::vector<std::uint32_t> by_path_;  // positions, ordered by path then position
};

/// Where a chunk can be read from an installed file instead of being downloaded.
struct ReuseSource {
    const model::FileEntry* file = nullptr;  // the installed file's entry
    const model::ChunkRef* chunk = nullptr;  // the chunk's place in it
};

/// The chunks of the present files by id: the first present file that has a chunk provides
/// it. Positions again (16 bytes a chunk, with the head of its id), under the same rule as
/// PresentFiles.
class ChunkSources {
public:
    ChunkSources() = default;
    ChunkSources(std::span<const model::FileEntry> intact,
                 std::span<const std::uint32_t> present_positions);

    std::optional<ReuseSource> find(std::string_view chunk_id) const;
    bool contains(std::string_view chunk_id) const { return find(chunk_id).has_value(); }

private:
    struct Place {
        std::uint64_t head;   // the id's first 8 bytes, in the order of the text
        std::uint32_t file;   // position in the intact list
        std::uint32_t chunk;  // position in its chunks
    };
    // Ids are sorted and searched by their heads first: a million installed chunks are then
    // compared in one list, not each through its file's entry.
    static std::uint64_t head_of(std::string_view id);
    std::string_view id_of(const Place& place) const {
        return intact_[place.file].chunks[place.chunk].id;
    }
    std::span<const model::FileEntry> intact_;
    std::vector<Place> by_id_;  // ordered by chunk id, then as the files and chunks come
};

struct FileChanges {
    PresentFiles present;
    ChunkSources reuse;
    std::vector<std::string> writes;
    std::vector<std::string> removes;
    std::vector<model::ChunkRef> needed;
};

/// What an install will do, decided before anything is fetched.
struct InstallPlan {
    /// The build's files of the chosen targets: what manifest.json holds once it is done.
    model::Manifest working;
    /// `working`'s files by path, made once: the steps look each planned file up in it.
    FileIndex working_index;
    ContentKey key{};
    std::filesystem::path cache;    // the product's chunk cache
    std::filesystem::path staging;  // where files are assembled before they are placed
    /// The files presumed or found installed intact: `changes.present` and `changes.reuse`
    /// refer to them.
    std::vector<model::FileEntry> intact;
    /// The layout the installed build applied, if any.
    std::optional<model::Applied> stored_applied;
    /// An earlier plan of the product stopped part-way (its intent is there): what its
    /// shortcuts and entry are is unknown, so all of them are written again.
    bool resumes_stopped_plan = false;
    /// A verify found a shortcut or the Apps & features entry missing: all of them are written
    /// again.
    bool rewrites_shell = false;
    /// The generation of the helper's record of installs as planning found it (none: another
    /// version's helper changed it, or there is no helper).
    std::optional<std::string> record_generation;
    /// The files to write and to remove (other products' files left out), and the chunks no
    /// installed file provides.
    FileChanges changes;
    /// The needed chunks that are not in the cache yet.
    std::vector<model::ChunkRef> to_download;
    std::uint64_t bytes_to_download = 0;  // of to_download
    std::uint64_t bytes_needed = 0;       // of every needed chunk, cached or not
    std::uint64_t bytes_to_write = 0;     // of the files to write
    /// Machine-wide files of the build already on disk with its content that the plan doesn't
    /// write, and which the helper is to list for this account (build paths): those new to the
    /// product's records, or all of them when the helper may not list them yet.
    std::vector<std::string> kept;
    /// The helper may list the product's files otherwise than the records have them (a change
    /// finished without it): `kept` names every such file, and the plan says so.
    bool lists_all_kept = false;

    /// The working manifest's entry of a planned path (every planned write and every working
    /// file is one; any other path is a broken invariant).
    const model::FileEntry& working_entry(std::string_view path) const;
};

/// Checks the build and plans the install (phases preparing, then verifying while installed
/// files are hashed). Error codes: bad_build, unsupported_arch, nothing_selected,
/// unsupported_target, layout_changed, disk_full (install.h), cancelled, io.
[[nodiscard]] Result<InstallPlan> plan_install(const InstallRequest& request);

/// What an install's plan holds beside its placements: the layout it applies (none without
/// one), its shortcuts and Apps & features entry, and the files it removes (the plan's, and an
/// uninstaller of an earlier way of installing the product, on disk, that its new entry
/// replaces). Planning counts the plan with them; the apply makes the plan of them.
struct ShellAndRemovals {
    std::optional<model::Applied> applied;
    std::vector<Op> shell;
    std::vector<std::string> removes;
};
ShellAndRemovals shell_and_removals(const InstallRequest& request, const InstallPlan& plan);

/// The layout an install of `working` applies, or none without one: what windows.json becomes.
std::optional<model::Applied> applied_layout(const InstallRequest& request,
                                             const model::Manifest& working);

/// The 32-byte content key from its canonical padded Base64 text, else
/// {bad_build, "invalid content key"}.
[[nodiscard]] Result<ContentKey> decode_content_key(std::string_view text);

/// Compares the target files with the intact ones on disk: which files to write and remove,
/// and which chunks no installed file provides. The present files and chunk sources refer to
/// `intact`, which must outlive them unchanged. {cancelled, paused} once `stop` is set.
[[nodiscard]] Result<FileChanges> plan_file_changes(std::span<const model::FileEntry> targets,
                                                    std::span<const model::FileEntry> intact,
                                                    const std::set<std::string>& repair,
                                                    const InstallLocations& locations,
                                                    std::stop_token stop = {});

/// What an install still writes below one folder: staged copies and downloaded chunks below
/// the product folder, each placed file below the folder it goes to.
struct SpaceFigure {
    std::filesystem::path folder;
    std::uint64_t bytes = 0;
};

/// Adds the figures up per volume (the volume of each folder, as `volumes` tells it) and
/// compares each sum with what its volume has available; a volume that can't be asked is not
/// checked. {disk_full, "Not enough space in {}: needs {} more"} naming, for each volume that
/// falls short, the folder that needs most of it (joined by " and "), with the shortfalls added
/// up (small ones in MB, others in GB). A volume's space counts the user's quota there.
[[nodiscard]] Result<void> check_disk_space(std::span<const SpaceFigure> figures,
                                            const FreeSpaceSource& volumes);

/// The planning summary written to the log.
std::string install_summary_line(std::string_view slug, std::size_t files_to_write,
                                 std::size_t paths_to_remove, std::size_t chunks_to_download,
                                 std::uint64_t bytes_to_download, std::uint64_t bytes_needed);

/// The checks on the answer before anything else: manifest, processor, paths, layout texts;
/// the working manifest (the files of the chosen targets) and their resolved paths.
/// {cancelled, paused} once `stop` is set. `give`: the answer's own manifest, handed over
/// (InstallRequest::give_manifest); once every check passed, the working files are moved out
/// of it and it is left empty.
[[nodiscard]] Result<model::Manifest> check_build(const model::Install& answer,
                                                  const std::set<model::InstallTarget>& targets,
                                                  const InstallLocations& locations,
                                                  std::stop_token stop = {},
                                                  model::Manifest* give = nullptr);

}  // namespace lt::engine
