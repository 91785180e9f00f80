/*
 * Shared pieces of both shell backends: refusal texts for scopes or shortcut locations the context
 * can't write, a shortcut's folder split into checked components, the installed-target test and
 * the skip note.
 */
#include "helper/shell_internal.h"

#include <sys/stat.h>

#include "core/text.h"
#include "helper/os_error.h"
#include "helper/validate.h"

namespace lt::helper::shell_internal {

namespace fs = std::filesystem;

tl::unexpected<Error> no_shortcut_folder(InstallScope scope, LinkLocation location) {
    return failure(std::string(scope_word(scope)) + " shortcuts (" +
                   std::string(location_word(location)) + ") can't be written from here");
}

tl::unexpected<Error> scope_not_writable(InstallScope scope) {
    return failure(std::string(scope_word(scope)) +
                   " Apps & features entries can't be written from here");
}

// No folder gives no components, so the shortcut sits directly in its location's folder.
Result<std::vector<std::string>> folder_components(const std::optional<std::string>& folder) {
    if (!folder)
        return std::vector<std::string>();
    return parse_relative_path(*folder);
}

bool is_installed_target(const fs::path& target) {
    struct stat st {};
    // lstat doesn't follow links, so a link to a file counts as not installed, as does any lstat
    // failure.
    return ::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

std::string skipped_note(std::string_view name, const fs::path& target) {
    return "Skipped the shortcut " + std::string(name) + ": " + shown(target) + " isn't installed.";
}

}  // namespace lt::helper::shell_internal
