/*
 * Finds the per-user data, state and log folders from the XDG variables, falling back to folders
 * under HOME.
 */
#include "desktop/handle.h"

#include <cstdlib>

namespace lt::desktop {

namespace {

Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
    // Only an absolute path counts. With XDG_DATA_HOME unset or relative and HOME=/home/u, the
    // result is /home/u/.local/share.
    if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/')
        return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return fail("io", std::string("neither ") + variable + " nor HOME is set");
    return std::filesystem::path(home) / fallback;
}

}  // namespace

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
    LT_ASSIGN_OR_RETURN(auto base, xdg_dir("XDG_DATA_HOME", ".local/share"));
    return base / identifier;
}

Result<std::filesystem::path> app_state_dir(std::string_view identifier) {
    LT_ASSIGN_OR_RETURN(auto base, xdg_dir("XDG_STATE_HOME", ".local/state"));
    return base / identifier;
}

Result<std::filesystem::path> app_log_dir(std::string_view identifier) {
    // Any failure to find the state folder is passed on unchanged.
    LT_ASSIGN_OR_RETURN(auto base, app_state_dir(identifier));
    return base / "logs";
}

}  // namespace lt::desktop
