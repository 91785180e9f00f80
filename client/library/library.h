#pragma once

// The one state object that holds everything the launcher knows about products: the stores,
// the settings, the catalogue, what was found on disk, the job queue and the data folder's
// paths. Made once at start-up and kept until the process ends. Its locks are its own: the
// functions of client/library take them; no caller outside holds one.
//
// Lock order, outermost first; no other nesting is allowed (the lock ranks enforce it):
//   "detection lock", "reconcile lock" and "queue shown lock", held across a stretch of work,
//   before any other;
//   the writers ("jobs file lock", the stores' save locks) before "reporter lock";
//   "reporter lock" before "queue lock";
//   "queue lock" before "store lock" and "catalog lock";
//   "catalog lock" before "store lock".
// "settings lock", "manifest cache lock", "detected lock" and "job record saves lock" are
// never held with another lock but those before "reporter lock" and it. Everyone else takes
// one lock at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/install_locations.h"
#include "client/library/errors.h"
#include "client/library/job_queue.h"
#include "client/library/running.h"
#include "client/library/store.h"
#include "client/model/catalogue.h"
#include "client/model/manifest.h"
#include "client/model/payloads.h"
#include "core/clock.h"
#include "core/uuid.h"

namespace lt::library {

struct LibraryState;

/// Build manifests kept for detection, by build id; shared and never changed once loaded.
using ManifestMap = std::map<Uuid, std::shared_ptr<const model::Manifest>>;

class Library {
public:
    /// `update_wake`, when given, is the notification the update check waits on (the
    /// launcher's, which a finished sign-in notifies too); it must outlive the library.
    Library(const std::filesystem::path& data_dir, engine::InstallLocations locations,
            Notify* update_wake = nullptr);
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    /// The stores; each call takes the store's own lock for just that call.
    InstalledStore& installed() { return installed_; }
    const InstalledStore& installed() const { return installed_; }
    PrefsStore& prefs() { return prefs_; }
    const PrefsStore& prefs() const { return prefs_; }
    SettingsFile& settings() { return settings_; }
    const SettingsFile& settings() const { return settings_; }

    /// Moved on at each sign-out before the catalogue is emptied: work that began under one
    /// value drops its result when the value has moved on since.
    std::uint64_t account_generation() const;

    const std::filesystem::path products_dir;
    const std::filesystem::path helper_dir;
    const engine::InstallLocations locations;
    /// Takes a snapshot of the running processes (tests hand in their own).
    ProcessLister process_list = platform::process_list;

private:
    // The queue, catalogue, detected list and their locks: the library's own modules reach
    // them through library_internal.h, everyone else through the functions below and in the
    // other headers of client/library, which take the locks themselves.
    friend LibraryState& state_of(Library& library);
    friend const LibraryState& state_of(const Library& library);

    /// Adds a paused row for each product with a download or staging left and no row.
    void rows_of_unfinished_downloads(std::vector<JobRecord>& records) const;

    InstalledStore installed_;
    PrefsStore prefs_;
    SettingsFile settings_;
    std::unique_ptr<LibraryState> state_;
    Notify own_update_wake_;

public:
    /// Wakes the update check at once; a wake given during a pass starts the next one.
    Notify& update_wake;
};

/// Opens the library on the data folder: the data folder is made (or left) this user's alone
/// (0700), then the three stores and the manifest cache are read (broken store files are set
/// aside, see store.h), and the rows of the jobs the last run left unfinished (jobs.json) are
/// shown again, paused or failed. Never fails; a folder that can't be made private is logged.
std::unique_ptr<Library> open_library_store(const std::filesystem::path& data_dir,
                                            engine::InstallLocations locations,
                                            Notify* update_wake = nullptr);

/// Largest detect-manifests.json read at all: a few build manifests.
inline constexpr std::uint64_t max_manifest_cache_size = 128ull << 20;

/// Reads detect-manifests.json; a missing, unreadable or unparsable file (anything but a regular
/// file up to `max_manifest_cache_size` included) gives an empty map, silently, and is left
/// where it is (the next save replaces it).
ManifestMap load_manifest_cache(const std::filesystem::path& path);

/// The install locations of one product: its stored layout (when the slug is a plain folder
/// name and windows.json reads) and its desktop-shortcut choice.
engine::InstallLocations product_context(const Library& library, std::string_view slug);

/// The absolute path of the product's launch program, or none (no launch path, an unsafe one,
/// or one whose target has no folder here). Whether a file is there is the caller's question.
std::optional<std::filesystem::path> resolve_launch_path(const Library& library,
                                                         const model::InstalledProduct& record);

/// A product that a change would replace or remove, as in_use looks at it.
struct ChangedProduct {
    std::string_view slug;
    /// The name the refusal gives it.
    std::string_view name;
    model::Kind kind = model::Kind::app;
    /// Its record; none when it isn't installed.
    const model::InstalledProduct* installed = nullptr;
    /// A plug-in that isn't installed has a file of the build in place already.
    bool on_disk = false;
};

/// The running-DAW test's answer kept for the products that follow it: an update pass asks
/// once for all its plug-ins.
struct DawAnswer {
    bool asked = false;
    /// The display name of the DAW that ran, if one did.
    std::optional<std::string> running;
};

/// Why `change` can't happen now: the product is a plug-in that a running DAW may have loaded
/// (one neither installed nor on disk can't be loaded anywhere), or the installed application
/// is open. A process list that can't be taken counts as "not in use" and is logged. With
/// `daw`, a DAW test answered before stands, and the first one asked is kept there.
std::optional<Error> in_use(const Library& library, const ChangedProduct& product,
                            errors::Change change, DawAnswer* daw = nullptr);

/// The product's choices; every field unset when it has none.
model::Prefs prefs_for(const Library& library, std::string_view slug);

/// The first catalogue product with exactly this slug.
std::optional<model::Product> find_catalog_product(const Library& library, std::string_view slug);

/// A copy of the catalogue, taken under "catalog lock".
std::vector<model::Product> catalogue_copy(const Library& library);

/// What detection found of the product on disk, or none; taken under "detected lock".
std::optional<model::DetectedProduct> detected_product(const Library& library,
                                                       std::string_view slug);

/// Forgets everything detected, and makes a detection run under way drop its result.
void clear_detection(Library& library);

}  // namespace lt::library
