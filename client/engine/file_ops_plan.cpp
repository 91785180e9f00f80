#include "client/engine/file_ops_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "client/engine/install_locations.h"
#include "core/check.h"
#include "core/text.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

std::string folded_key(helper::InstallTarget root, std::string_view path) {
    std::string key(1, static_cast<char>(root));
    key += to_lower(path);
    return key;
}

std::size_t slashes(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
}

}  // namespace

Result<Plan> plan_file_ops(const model::Manifest& manifest, const fs::path& staging,
                           std::span<const std::string> writes,
                           std::span<const std::string> removes, std::size_t migrations) {
    std::map<std::string_view, const model::FileEntry*> by_path;
    for (const auto& entry : manifest.files) by_path.emplace(entry.path, &entry);

    std::vector<helper::op::Place> places;
    for (const std::string& build_path : writes) {
        auto found = by_path.find(build_path);
        LT_CHECK(found != by_path.end(), "planned files are in the manifest");
        const model::FileEntry& entry = *found->second;
        LT_ASSIGN_OR_RETURN(auto split, split_target_path(build_path));
        std::string source = (staging / build_path).string();
        if (!is_valid_utf8(source))
            return fail("io", source + " isn't valid UTF-8");
        places.push_back(helper::op::Place{std::move(source), split.first, std::move(split.second),
                                           entry.hash, entry.size, entry.executable, false});
    }

    // Folded keys of every placement and of every folder a placement needs.
    std::set<std::string> placed, placed_folders;
    for (const auto& place : places) {
        std::string key = folded_key(place.root, place.path);
        for (auto slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1))
            placed_folders.insert(key.substr(0, slash));
        placed.insert(std::move(key));
    }
    auto in_the_way = [&](const std::string& key) {
        if (placed.contains(key) || placed_folders.contains(key))
            return true;  // the same file in another case, or a file where a folder will be
        // A folder where a file will be: some placed path is a folder of this one.
        for (auto slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1))
            if (placed.contains(key.substr(0, slash)))
                return true;
        return false;
    };

    struct Removal {
        helper::op::Remove op;
        bool early;
    };
    std::vector<Removal> removals;
    // Prune folders, ordered deepest first, then by target and folder text; early when any
    // early removal needs them.
    using Folder = std::pair<helper::InstallTarget, std::string>;
    auto deeper_first = [](const Folder& a, const Folder& b) {
        auto da = slashes(a.second), db = slashes(b.second);
        if (da != db)
            return da > db;
        return a < b;
    };
    // A folder is pruned after the removals of each group it has files in: an early prune
    // finds it still holding later removals, so the late group prunes it again.
    struct PruneGroups {
        bool early = false, late = false;
    };
    std::map<Folder, PruneGroups, decltype(deeper_first)> prunes(deeper_first);
    for (const std::string& build_path : removes) {
        LT_ASSIGN_OR_RETURN(auto split, split_target_path(build_path));
        helper::InstallTarget root = split.first;
        bool early = in_the_way(folded_key(root, split.second));
        if (auto slash = split.second.rfind('/'); slash != std::string::npos) {
            PruneGroups& groups = prunes[{root, split.second.substr(0, slash)}];
            (early ? groups.early : groups.late) = true;
        }
        removals.push_back({helper::op::Remove{root, std::move(split.second)}, early});
    }

    Plan plan;
    auto add_removals = [&](bool early) {
        for (const auto& removal : removals)
            if (removal.early == early)
                plan.ops.emplace_back(removal.op);
        for (const auto& [folder, groups] : prunes)
            if (early ? groups.early : groups.late)
                plan.ops.emplace_back(helper::op::RemoveEmptyDirs{folder.first, folder.second});
    };
    add_removals(true);
    for (auto& place : places) plan.ops.emplace_back(std::move(place));
    add_removals(false);
    for (std::size_t i = 0; i < migrations; ++i)
        plan.ops.emplace_back(
            helper::op::Migrate{helper::MigrateAction::disable_legacy_tandrel_vst3});
    return plan;
}

}  // namespace lt::engine
