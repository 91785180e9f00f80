#include "helper/loomtide_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "helper/os_error.h"
#include "helper/shell_state.h"

namespace lt::helper {
namespace {

namespace fs = std::filesystem;

std::optional<LoomtideFolder> folder_at(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return LoomtideFolder{st.st_dev, st.st_ino, folder};
}

// Where the operations of one plan land, folder by folder. A folder's verdict holds for
// everything below it, so each folder on the way is looked at once however many operations
// pass through it.
class Guard {
public:
    explicit Guard(const ApplyContext& context) : context_(context) {}

    // The Loomtide folder that the folder or file `path` is in, if any. `path` is a full path
    // made from one of the context's folders.
    std::optional<fs::path> lies_in(const fs::path& path) {
        return verdict(real_path(path).parent_path()).in;
    }

private:
    struct Verdict {
        std::optional<fs::path> in;  // the Loomtide folder it is or is in
        bool walkable = true;        // a folder of root's, reached without a link
    };

    // The context's folders are the system's layout and may be reached through links (/opt on
    // another disk, say): they are taken where they really are. Below them, paths are taken as
    // named, as the executor never follows a link there.
    fs::path real_path(const fs::path& path) {
        for (const fs::path& base : bases()) {
            fs::path below = path.lexically_relative(base);
            if (below.empty() || *below.begin() == "..")
                continue;
            auto [known, fresh] = real_bases_.try_emplace(base.native());
            if (fresh) {
                std::error_code ec;
                known->second = fs::weakly_canonical(base, ec);
                if (ec)
                    known->second = base;
            }
            return below == "." ? known->second : known->second / below;
        }
        return path;
    }

    const std::vector<fs::path>& bases() {
        if (bases_.empty()) {
            for (const auto& [target, folder] : context_.install_folders) bases_.push_back(folder);
            for (const auto& [place, folder] : context_.shortcut_folders) bases_.push_back(folder);
            for (const fs::path* base :
                 {&context_.shell.root, &context_.shell.machine_registry_base,
                  &context_.shell.user_registry_base})
                if (!base->empty())
                    bases_.push_back(*base);
            // The deepest first: a folder inside another is taken as itself.
            std::sort(bases_.begin(), bases_.end(), [](const fs::path& a, const fs::path& b) {
                return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
            });
        }
        return bases_;
    }

    Verdict verdict(const fs::path& folder) {
        if (auto known = verdicts_.find(folder.native()); known != verdicts_.end())
            return known->second;
        Verdict result;
        if (folder.has_relative_path())
            result = verdict(folder.parent_path());
        if (!result.in && result.walkable)
            result = look_at(folder);
        verdicts_.emplace(folder.native(), result);
        return result;
    }

    // Nothing is followed or looked into that another user could have made: what lies below
    // a link or a folder of theirs can't be changed by the plan anyway (the executor refuses
    // both), and looking could wait on whatever they put there.
    Verdict look_at(const fs::path& folder) const {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
            return {std::nullopt, false};
        for (const LoomtideFolder& own : *context_.loomtide_folders)
            if (own.dev == st.st_dev && own.ino == st.st_ino)
                return {own.path, true};
        struct stat helper {};
        if (::lstat((folder / helper_program_name).c_str(), &helper) == 0)
            return {folder, true};
        return {};
    }

    const ApplyContext& context_;
    std::vector<fs::path> bases_;
    std::unordered_map<std::string, fs::path> real_bases_;
    std::unordered_map<std::string, Verdict> verdicts_;
};

// Where an operation writes or removes, with the text that names it; none for an operation
// that changes no file, or that names a place the context doesn't have (it fails by itself).
std::optional<std::pair<fs::path, std::string>> written_place(const Op& op,
                                                              const ApplyContext& context) {
    auto in_target =
        [&](InstallTarget root,
            const std::string& path) -> std::optional<std::pair<fs::path, std::string>> {
        auto folder = context.install_folders.find(root);
        if (folder == context.install_folders.end())
            return std::nullopt;
        return std::pair{folder->second / path, std::string(target_name(root)) + "/" + path};
    };
    if (const auto* place = std::get_if<op::Place>(&op))
        return in_target(place->root, place->path);
    if (const auto* remove = std::get_if<op::Remove>(&op))
        return in_target(remove->root, remove->path);
    if (const auto* prune = std::get_if<op::RemoveEmptyDirs>(&op))
        return in_target(prune->root, prune->path);
    if (auto file = shell_op_file(op, context))
        return std::pair{*file, shown(*file)};
    return std::nullopt;
}

}  // namespace

std::vector<LoomtideFolder> loomtide_folders_of(const fs::path& self) {
    std::vector<LoomtideFolder> folders;
    auto add = [&](const fs::path& folder) {
        auto found = folder_at(folder);
        if (found && std::find_if(folders.begin(), folders.end(), [&](const LoomtideFolder& f) {
                         return f.dev == found->dev && f.ino == found->ino;
                     }) == folders.end())
            folders.push_back(std::move(*found));
    };
    add(self.parent_path());
    for (std::string_view name : launcher_program_names) {
        std::error_code ec;
        fs::path launcher = fs::canonical(self.parent_path() / name, ec);
        if (!ec)
            add(launcher.parent_path());
    }
    return folders;
}

std::vector<LoomtideFolder> find_loomtide_folders() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.is_absolute())
        return {};
    return loomtide_folders_of(self);
}

Result<void> refuse_loomtide_folders(const Plan& plan, const ApplyContext& context) {
    if (!context.loomtide_folders)
        return {};
    Guard guard(context);
    for (const Op& op : plan.ops) {
        auto place = written_place(op, context);
        if (!place)
            continue;
        if (context.loomtide_folders->empty())
            return failure(
                "can't tell where Loomtide itself is installed, so the installer "
                "helper changes nothing");
        if (auto folder = guard.lies_in(place->first))
            return failure(place->second + " is in " + shown(*folder) +
                           ", where Loomtide itself is installed; the installer helper never "
                           "changes anything there");
    }
    return {};
}

}  // namespace lt::helper
