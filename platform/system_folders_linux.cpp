/*
 * Maps each known folder to a Linux path. Machine-wide folders are fixed paths, while the user's
 * folders follow the XDG environment variables and fall back to folders under the home folder,
 * which comes from HOME or else the password database. system_folders fills a SystemFolders by
 * asking known_folder_path for each folder in table order and stops at the first failure. The two
 * registry functions then add fixed subfolders to one of its fields.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "core/fs.h"
#include "platform/system_folders.h"

namespace lt::platform {
namespace {

namespace fs = std::filesystem;

tl::unexpected<Error> lookup_failed(std::string_view why) {
    return fail("system_folder", "can't find a system folder: " + std::string(why));
}

// An environment value that names an absolute folder, as the XDG rules require; else none.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // The first-character test rejects both relative and empty values, so an empty HOME falls
    // through to the password database.
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return fs::path(value);
}

Result<fs::path> home_folder() {
    if (auto home = absolute_env("HOME"))
        return *home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // A nonzero return, a missing entry, or a home that is not absolute all lead to the failure
    // below. An entry larger than the fixed 4096-byte buffer makes the call fail too.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return lookup_failed("the home folder is unknown");
}

Result<fs::path> data_home() {
    if (auto dir = absolute_env("XDG_DATA_HOME"))
        return *dir;
    // Errors from home_folder propagate. For example, HOME=/home/a with no XDG_DATA_HOME gives
    // /home/a/.local/share.
    LT_ASSIGN_OR_RETURN(fs::path home, home_folder());
    return home / ".local" / "share";
}

// XDG_DESKTOP_DIR from user-dirs.dirs ("$HOME/Desktop" form or an absolute path), else ~/Desktop.
Result<fs::path> desktop_folder() {
    LT_ASSIGN_OR_RETURN(fs::path home, home_folder());
    fs::path config = absolute_env("XDG_CONFIG_HOME").value_or(home / ".config");
    // Often a link into a folder of dotfiles; a FIFO or a device there must not hang us.
    auto text = read_small_file(config / "user-dirs.dirs", 64ull << 10, Links::follow);
    // A missing or unreadable file gives an empty stream, so the loop finds nothing and ~/Desktop
    // is returned.
    std::istringstream dirs(text ? *text : std::string());
    std::string line;
    constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
    while (std::getline(dirs, line)) {
        if (!line.starts_with(key) || !line.ends_with('"'))
            continue;
        // This drops the key and the closing quote, and the first usable line wins. For example,
        // XDG_DESKTOP_DIR="$HOME/Schreibtisch" gives "$HOME/Schreibtisch", and substr(6) leaves
        // "Schreibtisch" under home. A value in neither form is skipped, and later lines are still
        // searched.
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.starts_with("$HOME/"))
            return home / value.substr(6);
        if (value.starts_with("/"))
            return fs::path(value);
    }
    return home / "Desktop";
}

}  // namespace

Result<fs::path> known_folder_path(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::program_files:
            return fs::path("/opt");
        case KnownFolder::program_files_common:
            return fs::path("/usr/local/lib");
        case KnownFolder::program_data:
            return fs::path("/var/lib");
        case KnownFolder::local_app_data:
            return data_home();
        // common_programs has no return of its own and falls through to the shared path below.
        case KnownFolder::common_programs:
        // Linux has no desktop shared by all users: the machine-wide menu is what every user
        // sees (the dash, the application grid, the start menu of the desktop in use).
        case KnownFolder::public_desktop:
            return fs::path("/usr/local/share/applications");
        case KnownFolder::programs: {
            LT_ASSIGN_OR_RETURN(fs::path data, data_home());
            return data / "applications";
        }
        case KnownFolder::desktop:
            return desktop_folder();
    }
    // Reached only for a value outside the cases listed above.
    return lookup_failed("unknown folder");
}

Result<SystemFolders> system_folders() {
    SystemFolders out;
    // Pairs each folder with the field it fills. One failed lookup fails the whole call, and the
    // fields after it are left unset.
    const std::pair<KnownFolder, fs::path*> table[] = {
        {KnownFolder::program_files, &out.program_files},
        {KnownFolder::program_files_common, &out.program_files_common},
        {KnownFolder::program_data, &out.program_data},
        {KnownFolder::local_app_data, &out.local_app_data},
        {KnownFolder::common_programs, &out.common_programs},
        {KnownFolder::public_desktop, &out.public_desktop},
        {KnownFolder::programs, &out.programs},
        {KnownFolder::desktop, &out.desktop},
    };
    for (auto [id, slot] : table) {
        LT_ASSIGN_OR_RETURN(*slot, known_folder_path(id));
    }
    return out;
}

fs::path machine_registry_folder(const SystemFolders& folders) {
    // With the fixed program_data this is /var/lib/loomtide/registry/HKLM.
    return folders.program_data / "loomtide" / "registry" / "HKLM";
}

fs::path user_registry_folder(const SystemFolders& folders) {
    return folders.local_app_data / "loomtide" / "registry" / "HKCU";
}

}  // namespace lt::platform
