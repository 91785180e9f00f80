#include "helper/context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "helper/loomtide_folders.h"

namespace lt::helper {
namespace {

namespace fs = std::filesystem;

bool is_plain_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

fs::path plugin_folder(const platform::SystemFolders& folders, InstallTarget target) {
    switch (target) {
        case InstallTarget::vst3:
            return folders.program_files_common / "vst3";
        case InstallTarget::clap:
            return folders.program_files_common / "clap";
        case InstallTarget::obs:
            return folders.program_files_common / "obs-plugins";
        default:
            return {};
    }
}

std::optional<fs::path> find_launcher_exe() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty())
        return std::nullopt;
    for (std::string_view name : launcher_program_names) {
        fs::path candidate = self.parent_path() / name;
        if (is_plain_file_at(candidate))
            return candidate;
    }
    return std::nullopt;
}

ApplyContext allowed_roots(const platform::SystemFolders& folders,
                           std::optional<fs::path> launcher_exe) {
    ApplyContext context;
    context.launcher_exe = std::move(launcher_exe);
    context.shell = ShellTarget::native(folders);
    context.install_folders = {
        {InstallTarget::applications, folders.program_files},
        {InstallTarget::vst3, plugin_folder(folders, InstallTarget::vst3)},
        {InstallTarget::clap, plugin_folder(folders, InstallTarget::clap)},
        {InstallTarget::support, folders.program_data / "FernhollowSoundGuild"},
        {InstallTarget::obs, plugin_folder(folders, InstallTarget::obs)},
    };
    context.shortcut_folders = {
        {{InstallScope::machine, LinkLocation::start_menu}, folders.common_programs},
        {{InstallScope::machine, LinkLocation::desktop}, folders.public_desktop},
    };
    context.writable_scopes = {InstallScope::machine};
    context.installs_folder = installs_folder(folders.program_data);
    return context;
}

fs::path installs_folder(const fs::path& program_data) {
    return program_data / "loomtide" / "installs";
}

std::optional<StagingOwner> staging_owner_for(const fs::path& plan_path, uid_t uid) {
    // The path is taken as it is written, so only a plain one will do: with "." or ".." in it,
    // its text can name a folder other than the one the kernel finds (a link of the user's,
    // then "..", leads elsewhere than the text says), another user's folder included. The
    // launcher names its plans by their real paths.
    const std::string& text = plan_path.native();
    if (!text.starts_with('/'))
        return std::nullopt;
    for (std::size_t start = 1; start <= text.size();) {
        std::size_t end = std::min(text.find('/', start), text.size());
        std::string_view name(text.data() + start, end - start);
        if (name.empty() || name == "." || name == "..")
            return std::nullopt;
        start = end + 1;
    }
    if (plan_path.parent_path().filename() != "helper")
        return std::nullopt;
    return StagingOwner{uid, plan_path.parent_path().parent_path()};
}

ApplyContext build_apply_context() {
    auto launcher = find_launcher_exe();
    auto folders = platform::system_folders();
    if (!folders)
        return ApplyContext{};  // every operation then fails with its own text
    ApplyContext context = allowed_roots(*folders, std::move(launcher));
    context.loomtide_folders = find_loomtide_folders();
    return context;
}

}  // namespace lt::helper
