#include "client/library/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "client/library/log_targets.h"
#include "core/fs.h"
#include "core/json/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace lt::library {

namespace {

namespace fs = std::filesystem;

constexpr int set_aside_attempts = 100;

// The error a save answers for a broken file that is still in place.
Error kept_error(const fs::path& path, std::string_view why, std::string_view not_moved) {
    return Error{"io", path.string() + " couldn't be read (" + std::string(why) +
                           ") and couldn't be moved aside (" + std::string(not_moved) +
                           "), so it is left as it is"};
}

using Members = json::Value::Object;

// The members of `object` that a record of type T doesn't declare.
template <class T>
Members undeclared(const Members& object) {
    const auto& keys = json::record_keys<T>();
    Members out;
    for (const auto& member : object)
        if (std::find(keys.begin(), keys.end(), member.first.view()) == keys.end())
            out.push_back(member);
    return out;
}

// What the records of a store's text hold that this version doesn't know, by slug (a slug met
// twice counts as the later record, as when the store is read).
template <class T>
UnknownMembers unknown_members(std::string_view text) {
    UnknownMembers unknown;
    auto document = json::Value::parse(text);
    if (!document || document->type() != json::Value::Type::object)
        return unknown;
    for (const auto& [slug, record] : document->as_object()) {
        Members extra;
        if (record.type() == json::Value::Type::object)
            extra = undeclared<T>(record.as_object());
        if (extra.empty())
            unknown.erase(std::string(slug.view()));
        else
            unknown[std::string(slug.view())] = std::move(extra);
    }
    return unknown;
}

// The records of a store that a newer launcher wrote in a format of its own, beside a member
// that is no record (a format version): none when the text has no such member.
template <class T>
std::optional<std::map<std::string, T>> newer_store(std::string_view text) {
    auto document = json::Value::parse(text);
    if (!document || document->type() != json::Value::Type::object)
        return std::nullopt;
    const Members& members = document->as_object();
    const bool marked = std::any_of(members.begin(), members.end(), [](const auto& member) {
        return member.second.type() == json::Value::Type::number ||
               member.second.type() == json::Value::Type::string;
    });
    if (!marked)
        return std::nullopt;
    std::map<std::string, T> records;
    for (const auto& [slug, value] : members) {
        if (value.type() != json::Value::Type::object && value.type() != json::Value::Type::array)
            continue;
        if (auto record = json::from_value<T>(value, json::Held::Mode::buffered))
            records.insert_or_assign(std::string(slug.view()), std::move(*record));
    }
    return records;
}

// Our text of a file with what this version doesn't know put back: `unknown(key, value)` gives
// the members to add to the object `value` under the top-level `key` (the whole document when
// the key is empty).
std::string with_unknown(std::string text,
                         const std::function<const Members*(std::string_view)>& unknown) {
    auto document = json::Value::parse(text);
    if (!document || document->type() != json::Value::Type::object)
        return text;
    auto add = [](json::Value& object, const Members* extra) {
        if (extra && object.type() == json::Value::Type::object)
            object.as_object().insert(object.as_object().end(), extra->begin(), extra->end());
    };
    add(*document, unknown({}));
    for (auto& [key, value] : document->as_object())
        if (!key.view().empty())
            add(value, unknown(key.view()));
    std::string out;
    json::Writer w(out, json::Style::pretty);
    document->write(w);
    return out;
}

Error newer_format(const fs::path& path) {
    return Error{"records_newer",
                 path.filename().string() +
                     " was written by a newer version of Loomtide, so this version leaves it as "
                     "it is: update Loomtide to make this change."};
}

// Creates the file's folder (the data folder on first use) and writes the text over it.
Result<void> write_over(const fs::path& path, std::string_view text) {
    LT_TRY(make_folders_durably(path.parent_path()));
    return write_file_atomically(path, text, temp_path_for(path));
}

}  // namespace

fs::path temp_path_for(const fs::path& path) {
    fs::path temp = path;
    temp.replace_extension(path.extension().string() + ".tmp");
    return temp;
}

namespace {

// Gives what is at `path` the name `target` unless something has that name already: 0, else
// errno (EEXIST for a name that is taken).
int move_to_free_name(const fs::path& path, const fs::path& target) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system that can't refuse to replace (sshfs, bindfs, NFS): a second name, which
    // can't be given where one is taken, and then the first one dropped.
    if (::link(path.c_str(), target.c_str()) == 0) {
        if (::unlink(path.c_str()) == 0)
            return 0;
        const int err = errno;
        ::unlink(target.c_str());
        return err;
    }
    if (errno == EEXIST)
        return EEXIST;
    // No second names either (a folder, or a file system without them): only this launcher
    // writes its data folder, so a name that is free now stays free.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return ::rename(path.c_str(), target.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<fs::path> set_aside(const fs::path& path) {
    for (int n = 1; n <= set_aside_attempts; ++n) {
        fs::path target = path;
        target += n == 1 ? ".broken" : ".broken-" + std::to_string(n);
        const int err = move_to_free_name(path, target);
        if (err == 0)
            return target;
        if (err != EEXIST)
            return fail(errno_error(err));
    }
    return fail(errno_error(EEXIST));
}

Loaded<std::optional<std::string>> read_data_file(
    const fs::path& path, const std::function<std::optional<Error>(std::string_view)>& check) {
    std::string why;
    auto text = read_small_file(path, max_data_file_size);
    if (text) {
        std::optional<Error> broken = check(*text);
        if (!broken)
            return {std::move(*text), std::nullopt};
        why = broken->message;
    } else if (text.error().code == "not_found") {
        return {};  // a first run: nothing to say
    } else {
        why = text.error().message;
    }
    auto moved = set_aside(path);
    if (!moved) {
        LT_LOG_WARN(log_target,
                    "{} couldn't be read ({}) nor moved aside ({}); it is left as it is",
                    path.string(), why, moved.error().message);
        return {std::nullopt, kept_error(path, why, moved.error().message)};
    }
    LT_LOG_WARN(log_target, "{} couldn't be read ({}); moved aside as {} and starting empty",
                path.string(), why, moved->filename().string());
    return {};
}

Result<void> StoreFormat<model::InstalledProduct>::check(const model::InstalledProduct& record) {
    for (const fs::path& location : record.locations)
        if (!is_valid_utf8(location.native()))
            return fail("io", "path contains invalid UTF-8 characters");
    return {};
}

template <class T>
Store<T>::Store(fs::path path, std::chrono::milliseconds stale_lock)
    : path_(std::move(path)), stale_lock_(stale_lock) {
    Map loaded;
    bool newer = false;
    auto file = read_data_file(path_, [&](std::string_view text) -> std::optional<Error> {
        auto parsed = StoreFormat<T>::parse(text);
        if (parsed) {
            loaded = std::move(*parsed);
            unknown_ = unknown_members<T>(text);
            return std::nullopt;
        }
        if (auto records = newer_store<T>(text)) {
            loaded = std::move(*records);
            newer = true;
            return std::nullopt;
        }
        return parsed.error();
    });
    blocked_ = std::move(file.blocked);
    if (newer) {
        LT_LOG_WARN(log_target,
                    "{} was written by a newer version of Loomtide: it is kept as it is, and "
                    "changes to it are refused",
                    path_.string());
        blocked_ = newer_format(path_);
    }
    if ((!blocked_ || newer) && file.value)
        map_.with([&](State& s) { s.records = std::move(loaded); });
    seen_ = look();
}

template <class T>
std::optional<typename Store<T>::Seen> Store<T>::look() const {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0)
        return std::nullopt;
    return Seen{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

template <class T>
Result<void> Store<T>::take_in_other_saves() {
    std::optional<Seen> now = look();
    if (now == seen_ || !now)
        return {};  // nobody else saved since (or the file is gone: ours is all there is)
    std::optional<Map> theirs;
    UnknownMembers unknown;
    bool newer = false;
    auto file = read_data_file(path_, [&](std::string_view text) -> std::optional<Error> {
        auto parsed = StoreFormat<T>::parse(text);
        if (parsed) {
            theirs = std::move(*parsed);
            unknown = unknown_members<T>(text);
            return std::nullopt;
        }
        if (newer_store<T>(text)) {
            newer = true;
            return std::nullopt;
        }
        return parsed.error();
    });
    if (newer) {
        LT_LOG_WARN(log_target,
                    "{} was written by a newer version of Loomtide on another computer: it is "
                    "kept as it is, and changes to it are refused",
                    path_.string());
        blocked_ = newer_format(path_);
        return fail(*blocked_);
    }
    if (file.blocked) {
        blocked_ = file.blocked;
        return fail(*blocked_);
    }
    if (!theirs)
        return {};  // broken, and set aside: this launcher's records are what is left
    map_.with([&](State& s) {
        for (auto& [slug, record] : *theirs)
            if (!s.changed.contains(slug))
                s.records.insert_or_assign(slug, std::move(record));
        for (auto it = s.records.begin(); it != s.records.end();)
            if (!s.changed.contains(it->first) && !theirs->contains(it->first))
                it = s.records.erase(it);
            else
                ++it;
        for (auto& [slug, members] : unknown_)
            if (s.changed.contains(slug))
                unknown.insert_or_assign(slug, std::move(members));
    });
    unknown_ = std::move(unknown);
    return {};
}

namespace {

// "<file>.lock", made only where none is: creating a file that must not exist yet is one step
// on every file system a home may be on, network ones included, unlike their locks. Held for
// the few milliseconds of a save; one left by a launcher that ended mid-save is taken over
// once it has stayed as it was for `stale`.
class SaveLock {
public:
    static Result<SaveLock> take(const fs::path& file, std::chrono::milliseconds stale) {
        fs::path lock = file;
        lock += ".lock";
        std::optional<std::pair<ino_t, std::int64_t>> last;
        auto since = std::chrono::steady_clock::now();
        for (;;) {
            UniqueFd fd(
                ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd)
                return SaveLock(lock);
            if (errno == ENOENT) {
                LT_TRY(make_folders_durably(file.parent_path()));
                continue;
            }
            if (errno == ENOSPC || errno == EDQUOT)
                return SaveLock({});  // no room even for a name: the write says so if it must
            if (errno != EEXIST)
                return fail("io", "couldn't make " + lock.string() + ": " + std::strerror(errno));
            struct stat st {};
            if (::lstat(lock.c_str(), &st) != 0)
                continue;  // released just now
            std::pair<ino_t, std::int64_t> held{
                st.st_ino,
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
            auto now = std::chrono::steady_clock::now();
            if (held != last) {
                last = held;
                since = now;
            } else if (now - since >= stale) {
                LT_LOG_WARN(log_target,
                            "{} was left by a launcher that ended while saving; "
                            "taking it over",
                            lock.string());
                ::unlink(lock.c_str());
                last.reset();
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    SaveLock(SaveLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    SaveLock(const SaveLock&) = delete;
    SaveLock& operator=(const SaveLock&) = delete;
    SaveLock& operator=(SaveLock&&) = delete;
    ~SaveLock() {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }

private:
    explicit SaveLock(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

}  // namespace

template <class T>
Result<void> Store<T>::save() {
    return save_lock_.with([&](Unit&) -> Result<void> {
        if (blocked_)
            return fail(*blocked_);
        LT_ASSIGN_OR_RETURN(SaveLock held, SaveLock::take(path_, stale_lock_));
        LT_TRY(take_in_other_saves());
        const State copied = map_.with([](const State& s) { return s; });
        const Map& copy = copied.records;
        const auto& changed = copied.changed;
        LT_ASSIGN_OR_RETURN(std::string text, StoreFormat<T>::text(copy));
        if (!unknown_.empty())
            text = with_unknown(std::move(text), [&](std::string_view slug) -> const Members* {
                auto found = unknown_.find(slug);
                return found == unknown_.end() ? nullptr : &found->second;
            });
        LT_TRY(write_over(path_, text));
        seen_ = look();
        // Written: these changes are now the file's, unless a slug changed again meanwhile.
        map_.with([&](State& s) {
            for (const auto& [slug, number] : changed)
                if (auto found = s.changed.find(slug);
                    found != s.changed.end() && found->second == number)
                    s.changed.erase(found);
        });
        return {};
    });
}

template class Store<model::InstalledProduct>;
template class Store<model::Prefs>;

SettingsFile::SettingsFile(fs::path path) : path_(std::move(path)) {
    model::Settings loaded;
    auto file = read_data_file(path_, [&](std::string_view text) -> std::optional<Error> {
        auto parsed = model::parse_settings(text);
        if (!parsed)
            return parsed.error();
        loaded = *parsed;
        if (auto document = json::Value::parse(text);
            document && document->type() == json::Value::Type::object)
            unknown_ = undeclared<model::Settings>(document->as_object());
        return std::nullopt;
    });
    blocked_ = std::move(file.blocked);
    if (!blocked_ && file.value)
        value_.with([&](model::Settings& s) { s = loaded; });
}

Result<model::Settings> SettingsFile::save(model::Settings next) {
    return save_lock_.with([&](Unit&) -> Result<model::Settings> {
        if (blocked_)
            return fail(*blocked_);
        std::string text = model::settings_text(next);
        if (!unknown_.empty())
            text = with_unknown(std::move(text), [&](std::string_view key) -> const Members* {
                return key.empty() ? &unknown_ : nullptr;
            });
        LT_TRY(write_over(path_, text));
        value_.with([&](model::Settings& current) { current = next; });
        return next;
    });
}

}  // namespace lt::library
