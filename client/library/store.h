#pragma once

// The data files the library keeps across restarts: installed.json and prefs.json (one record
// per product) and settings.json. They are read once at start; every change rewrites the whole
// file (temporary file, flush, rename).
//
// A home may be shared by two computers, each with a launcher of its own on one data folder (a
// network home). A save of installed.json or prefs.json therefore holds "<name>.lock", a file
// made only where none is (which holds across computers, where a lock of the file system may
// not), reads the file again when another launcher wrote it since, and writes this launcher's
// changed records over the others' current ones: no launcher's records are lost to the other's
// save, and the records another launcher changed reach this one's memory with the save. A lock
// file left by a launcher that ended while saving is taken over once it has stayed unchanged
// for a while.
//
// A file that exists but cannot be read or parsed is set aside once, under a new name beside
// it, with one warning, before anything can overwrite it; only a missing file starts empty
// without a word. When even that fails, the file is left alone and saves of it are refused.
//
// What a newer launcher wrote is kept as it is. Members of a record that this version doesn't
// know are written back with the record. A store with a member that is no record beside its
// records (a format version, "version": 2) is of a format this version doesn't write: its
// records that read are used, the file is left as it is, and saves of it are refused with what
// to do.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "client/model/stores.h"
#include "core/guarded.h"
#include "core/json/value.h"
#include "core/result.h"

namespace lt::library {

/// What loading a data file found.
template <class V>
struct Loaded {
    V value{};
    /// Set when the file was there but broken and could not be moved out of the way; saving
    /// over it would lose it, so saves answer this error.
    std::optional<Error> blocked;
};

/// Largest data file read at all; the stores hold a few records per product.
inline constexpr std::uint64_t max_data_file_size = 32ull << 20;

/// Reads a data file at start: a missing file gives none silently; one that cannot be read or
/// parsed (a folder, FIFO, device or link in its place, or one over `max_data_file_size`
/// included) is set aside with a warning and gives none as well.
[[nodiscard]] Loaded<std::optional<std::string>> read_data_file(
    const std::filesystem::path& path,
    const std::function<std::optional<Error>(std::string_view text)>& check);

/// Moves a broken data file out of the way as "<name>.broken", "<name>.broken-2", ... (never
/// over an existing file); answers the new path.
[[nodiscard]] Result<std::filesystem::path> set_aside(const std::filesystem::path& path);

/// The members of each record that this version doesn't know, by slug, in their order.
using UnknownMembers = std::map<std::string, json::Value::Object, std::less<>>;

/// The temporary sibling a save writes first: "installed.json" -> "installed.json.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& path);

/// How each store reads, checks and writes its records.
template <class T>
struct StoreFormat;

template <>
struct StoreFormat<model::InstalledProduct> {
    static Result<model::InstalledStore> parse(std::string_view text) {
        return model::parse_installed(text);
    }
    static Result<std::string> text(const model::InstalledStore& map) {
        return model::installed_text(map);
    }
    /// A location that is not UTF-8 could never be written; refusing it up front keeps it out of
    /// every later save and snapshot.
    static Result<void> check(const model::InstalledProduct& record);
};

template <>
struct StoreFormat<model::Prefs> {
    static Result<model::PrefsStore> parse(std::string_view text) {
        return model::parse_prefs(text);
    }
    static Result<std::string> text(const model::PrefsStore& map) { return model::prefs_text(map); }
    static Result<void> check(const model::Prefs&) { return {}; }
};

/// How long a lock file of a store save may stay unchanged before it counts as left by a
/// launcher that ended while saving.
inline constexpr std::chrono::milliseconds stale_save_lock{30'000};

/// One keyed data file: slug -> record, in byte order of the slugs, behind "store lock". Readers
/// take the lock only for a copy; a save holds its own save lock over the copy, the write and
/// the rename, so overlapping saves end with the latest state and never hold up readers.
template <class T>
class Store {
public:
    using Map = std::map<std::string, T>;

    /// Loads `path` (see read_data_file).
    explicit Store(std::filesystem::path path,
                   std::chrono::milliseconds stale_lock = stale_save_lock);

    const std::filesystem::path& path() const { return path_; }

    Map all() const {
        return map_.with([](const State& s) { return s.records; });
    }

    std::optional<T> get(std::string_view slug) const {
        return map_.with([&](const State& s) -> std::optional<T> {
            auto found = s.records.find(std::string(slug));
            if (found == s.records.end())
                return std::nullopt;
            return found->second;
        });
    }

    /// What a change in memory replaced: the slug's record before it (none: there was none) and
    /// the number of the change, for take_back.
    struct Replaced {
        std::string slug;
        std::optional<T> before;
        std::uint64_t change = 0;
    };

    /// Replaces the slug's record, then saves. A change that is refused (a record that cannot
    /// be written, a store that can't be saved) leaves memory as it was; so does a choice whose
    /// save fails, unless it was changed again meanwhile.
    [[nodiscard]] Result<void> put(std::string slug, T record) {
        LT_ASSIGN_OR_RETURN(Replaced replaced, assign(std::move(slug), std::move(record)));
        Result<void> saved = save();
        // A choice that couldn't be saved is taken back. An installed product's record stays:
        // its files are in place whatever the file says.
        if (!saved && std::is_same_v<T, model::Prefs>)
            take_back(std::move(replaced));
        return saved;
    }

    /// Replaces the slug's record in memory only, for a caller that changes it under a lock of
    /// its own and saves after releasing that lock (saves take no other lock); a save that
    /// fails is answered with take_back. Refused, with nothing changed, while the store can't
    /// be saved.
    [[nodiscard]] Result<Replaced> assign(std::string slug, T record) {
        LT_TRY(writable());
        LT_TRY(StoreFormat<T>::check(record));
        return map_.with([&](State& s) {
            Replaced replaced{slug, std::nullopt, ++s.changes};
            s.changed[slug] = replaced.change;
            if (auto found = s.records.find(slug); found != s.records.end())
                replaced.before = std::move(found->second);
            s.records.insert_or_assign(std::move(slug), std::move(record));
            return replaced;
        });
    }

    /// Puts back what a change replaced, unless the slug was changed again since: memory never
    /// holds a choice whose save failed.
    void take_back(Replaced replaced) {
        map_.with([&](State& s) {
            auto mark = s.changed.find(replaced.slug);
            if (mark == s.changed.end() || mark->second != replaced.change)
                return;
            if (replaced.before)
                s.records.insert_or_assign(replaced.slug, std::move(*replaced.before));
            else
                s.records.erase(replaced.slug);
        });
    }

    /// Removes the slug's record if there is one, then saves (also when nothing was removed).
    [[nodiscard]] Result<void> remove(std::string_view slug) {
        map_.with([&](State& s) {
            s.changed[std::string(slug)] = ++s.changes;
            s.records.erase(std::string(slug));
        });
        return save();
    }

    /// Writes the whole store to its file.
    [[nodiscard]] Result<void> save();

    /// Why no save of the store can be made, if none can (a file of a newer format, or a broken
    /// one that couldn't be set aside): work that ends in a save asks first.
    [[nodiscard]] Result<void> writable() const {
        if (blocked_)
            return fail(*blocked_);
        return {};
    }

private:
    struct Unit {};
    struct State {
        Map records;
        // The slugs this launcher changed since its last save, each with the number of its
        // latest change: a save writes these over what another launcher wrote.
        std::map<std::string, std::uint64_t> changed;
        std::uint64_t changes = 0;
    };
    // The file as this launcher last read or wrote it: another launcher's save changes it.
    struct Seen {
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t size = -1;
        std::int64_t mtime_ns = 0;
        bool operator==(const Seen&) const = default;
    };

    // Under the save lock: takes in what another launcher saved since, keeping this one's
    // changes.
    Result<void> take_in_other_saves();
    std::optional<Seen> look() const;

    const std::filesystem::path path_;
    const std::chrono::milliseconds stale_lock_;
    Guarded<State> map_{"store lock", LockRank::store};
    Guarded<Unit> save_lock_{"store save lock", LockRank::writer};
    std::optional<Error> blocked_;
    // Read with the file; saves that take in another launcher's records read them again.
    UnknownMembers unknown_;
    std::optional<Seen> seen_;
};

extern template class Store<model::InstalledProduct>;
extern template class Store<model::Prefs>;

using InstalledStore = Store<model::InstalledProduct>;
using PrefsStore = Store<model::Prefs>;

/// The global settings and their file. The value sits behind "settings lock", held only to
/// copy or swap it, so a reader (every progress snapshot) never waits for the disk; saves are
/// serialised by a save lock of their own, held across the write, and the value changes only
/// once the file holds it.
class SettingsFile {
public:
    explicit SettingsFile(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    model::Settings get() const {
        return value_.with([](const model::Settings& s) { return s; });
    }

    /// Writes `next` and only then makes it current; answers it. A failed write leaves the
    /// old value current.
    [[nodiscard]] Result<model::Settings> save(model::Settings next);

private:
    struct Unit {};

    const std::filesystem::path path_;
    Guarded<model::Settings> value_{"settings lock"};
    Guarded<Unit> save_lock_{"settings save lock", LockRank::writer};
    std::optional<Error> blocked_;
    // The members this version doesn't know, written back with the settings; set once.
    json::Value::Object unknown_;
};

/// True when auto-update is on (only a stored true counts).
inline bool auto_update_on(const model::Settings& settings) {
    return settings.auto_update.value_or(false);
}

}  // namespace lt::library
