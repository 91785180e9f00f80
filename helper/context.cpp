#include "helper/context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "helper/os_error.h"
#include "helper/safe_fs.h"
#include "helper/shell.h"
#include "helper/shell_internal.h"
#include "helper/validate.h"

namespace lt::helper {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view shell_unavailable =
    "shortcuts and Apps & features entries can't be written from here";

// Runs one operation, updating the report's counts and notes.
struct Executor {
    const ApplyContext& context;
    bool check_owners;
    Report& report;

    Result<void> run(const op::Place& op) {
        LT_ASSIGN_OR_RETURN(Placement placement, place_file(context, check_owners, op));
        if (placement == Placement::placed)
            ++report.placed;
        return {};
    }
    Result<void> run(const op::Remove& op) {
        LT_ASSIGN_OR_RETURN(Removal removal, remove_file(context, check_owners, op.root, op.path));
        if (removal.kind == Removal::Kind::removed)
            ++report.removed;
        else if (removal.kind == Removal::Kind::left_in_place)
            report.notes.push_back(std::move(removal.note));
        return {};
    }
    Result<void> run(const op::RemoveEmptyDirs& op) {
        return remove_empty_dirs(context, check_owners, op.root, op.path);
    }
    Result<void> run(const op::Migrate&) { return {}; }  // nothing to migrate on this system

    template <class ShellOp>
    Result<void> run(const ShellOp& op) {
        switch (context.shell.kind) {
            case ShellTarget::Kind::native:
                return apply_shell_op(Op(op), context, check_owners, report.notes);
            case ShellTarget::Kind::file_backed:
                return apply_shell_op_to_root(Op(op), context, context.shell.root, report.notes);
            case ShellTarget::Kind::unavailable:
                break;
        }
        return fail("helper", std::string(shell_unavailable));
    }
};

bool is_plain_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

WalkRule walk_rule(InstallTarget target) {
    // /usr/local/lib/obs-plugins: the walk starts at /usr/local.
    return {target == InstallTarget::obs ? 2 : 0};
}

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
    for (const char* name : {"loomtide", "client"}) {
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
    return context;
}

std::optional<StagingOwner> staging_owner_for(const fs::path& plan_path, uid_t uid) {
    std::error_code ec;
    fs::path plan = fs::absolute(plan_path, ec).lexically_normal();
    if (ec || plan.parent_path().filename() != "helper")
        return std::nullopt;
    return StagingOwner{uid, plan.parent_path().parent_path()};
}

ApplyContext build_apply_context() {
    auto launcher = find_launcher_exe();
    auto folders = platform::system_folders();
    if (!folders)
        return ApplyContext{};  // every operation then fails with its own text
    return allowed_roots(*folders, std::move(launcher));
}

Result<void> prepare_start_folders(const Plan& plan, const ApplyContext& context,
                                   bool check_owners) {
    std::set<fs::path> made;
    auto make = [&](const fs::path& folder, WalkRule rule) -> Result<void> {
        if (made.insert(folder).second)
            LT_TRY(create_dirs_checked(folder, rule, {}, true, check_owners));
        return {};
    };
    for (const Op& op : plan.ops) {
        if (const auto* place = std::get_if<op::Place>(&op)) {
            auto folder = context.install_folders.find(place->root);
            if (folder == context.install_folders.end())
                return failure(std::string(target_name(place->root)) +
                               " isn't an allowed install folder here");
            LT_TRY(make(folder->second, walk_rule(place->root)));
        } else if (const auto* link = std::get_if<op::Shortcut>(&op)) {
            auto folder = context.shortcut_folders.find({link->scope, link->location});
            if (folder == context.shortcut_folders.end())
                return shell_internal::no_shortcut_folder(link->scope, link->location);
            LT_TRY(make(folder->second, {}));
        } else if (const auto* entry = std::get_if<op::UninstallEntry>(&op)) {
            if (!context.writable_scopes.contains(entry->scope))
                return shell_internal::scope_not_writable(entry->scope);
            if (context.shell.kind == ShellTarget::Kind::unavailable)
                return failure(std::string(shell_unavailable));
            if (context.shell.kind == ShellTarget::Kind::native)
                LT_TRY(make(entry->scope == InstallScope::machine
                                ? context.shell.machine_registry_base
                                : context.shell.user_registry_base,
                            {}));
        }
    }
    return {};
}

Report execute_plan(const Plan& plan, const ApplyContext& context, bool check_owners) {
    Report report;
    if (auto valid = validate_plan(plan); !valid) {
        report.error = valid.error().message;
        return report;
    }
    sweep_again();
    Executor executor{context, check_owners, report};
    for (const Op& op : plan.ops) {
        auto done = std::visit([&](const auto& kind) { return executor.run(kind); }, op);
        if (!done) {
            report.error = done.error().message;
            return report;
        }
    }
    report.ok = true;
    return report;
}

}  // namespace lt::helper
