#include "client/library/store.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "client/library/log_targets.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"

namespace lt::library {

namespace {

namespace fs = std::filesystem;

constexpr int set_aside_attempts = 100;

// The error a save answers for a broken file that is still in place.
Error kept_error(const fs::path& path, std::string_view why) {
    return Error{"io", path.filename().string() + " couldn't be read (" + std::string(why) +
                           ") and couldn't be moved aside, so it is left as it is"};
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

Result<fs::path> set_aside(const fs::path& path) {
    for (int n = 1; n <= set_aside_attempts; ++n) {
        fs::path target = path;
        target += n == 1 ? ".broken" : ".broken-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno != EEXIST)
            return fail(errno_error(errno));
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
        return {std::nullopt, kept_error(path, why)};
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
Store<T>::Store(fs::path path) : path_(std::move(path)) {
    Map loaded;
    auto file = read_data_file(path_, [&](std::string_view text) -> std::optional<Error> {
        auto parsed = StoreFormat<T>::parse(text);
        if (!parsed)
            return parsed.error();
        loaded = std::move(*parsed);
        return std::nullopt;
    });
    blocked_ = std::move(file.blocked);
    if (!blocked_ && file.value)
        map_.with([&](Map& m) { m = std::move(loaded); });
}

template <class T>
Result<void> Store<T>::save() {
    return save_lock_.with([&](Unit&) -> Result<void> {
        if (blocked_)
            return fail(*blocked_);
        Map copy = all();
        LT_ASSIGN_OR_RETURN(std::string text, StoreFormat<T>::text(copy));
        return write_over(path_, text);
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
        LT_TRY(write_over(path_, model::settings_text(next)));
        value_.with([&](model::Settings& current) { current = next; });
        return next;
    });
}

}  // namespace lt::library
