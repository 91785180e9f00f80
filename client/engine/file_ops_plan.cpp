#include "client/engine/file_ops_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/engine/install_locations.h"
#include "client/engine/job_control.h"
#include "client/engine/manifest.h"
#include "core/check.h"
#include "core/json/writer.h"
#include "core/text.h"
#include "helper/plan_format.h"

namespace lt::engine {

namespace fs = std::filesystem;

namespace {

std::string folded_key(helper::InstallTarget root, std::string_view path) {
    std::string key(1, static_cast<char>(root));
    key += to_lower(path);
    return key;
}

// A build path's target and the path below it, the latter made of the build path's own text
// (no new allocation).
Result<std::pair<helper::InstallTarget, std::string>> take_target_path(std::string&& build_path) {
    const std::size_t slash = build_path.find('/');
    std::string_view top = build_path;
    if (slash != std::string::npos)
        top = top.substr(0, slash + 1);
    LT_ASSIGN_OR_RETURN(auto split, split_target_path(top));
    build_path.erase(0, slash + 1);
    return std::pair{split.first, std::move(build_path)};
}

std::size_t slashes(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
}

// Sizes in the plan file's text: the envelope, and an operation's own text with its comma.
class PlanText {
public:
    PlanText() : envelope_(text_size({})) {}

    std::uint64_t op_size(Op op) { return text_size({std::move(op)}) - envelope_ + 1; }
    std::uint64_t envelope() const { return envelope_; }

private:
    std::uint64_t text_size(std::vector<Op> ops) {
        text_.clear();
        helper::serialize_helper_plan(Plan{1, std::move(ops)}, text_);
        return text_.size();
    }

    std::string text_;
    std::uint64_t envelope_;
};

// A string's text in the plan, less its quotes.
std::uint64_t inner_size(std::string_view text) {
    return json::escaped_size(text) - 2;
}

std::uint64_t digits(std::uint64_t n) {
    std::uint64_t count = 1;
    while (n >= 10) {
        n /= 10;
        ++count;
    }
    return count;
}

}  // namespace

Result<std::uint64_t> plan_file_size_at_most(
    const fs::path& staging, std::span<const std::string> writes,
    const std::function<const model::FileEntry&(std::string_view)>& entry_of,
    std::span<const std::string> removes, std::span<const Op> extra, std::stop_token stop) {
    // Each kind's text with its strings empty and its size 0, per target (and for a placement,
    // per executable flag); the strings' escaped text and the size's digits are added to it.
    PlanText plan;
    std::map<std::pair<helper::InstallTarget, bool>, std::uint64_t> place_text;
    std::map<helper::InstallTarget, std::uint64_t> remove_text;
    std::uint64_t total = plan.envelope();
    const std::uint64_t staging_size = inner_size(staging.native()) + 1;  // and its slash
    for (const std::string& build_path : writes) {
        LT_TRY(check_stop(stop));
        const model::FileEntry& entry = entry_of(build_path);
        LT_ASSIGN_OR_RETURN(auto split, split_target_path(build_path));
        auto [at, fresh] = place_text.try_emplace({split.first, entry.executable}, 0);
        if (fresh)
            at->second =
                plan.op_size(helper::op::Place{"", split.first, "", "", 0, entry.executable, true});
        const std::uint64_t path_size = inner_size(build_path);
        total += at->second + staging_size + path_size +
                 (path_size - (build_path.size() - split.second.size())) + inner_size(entry.hash) +
                 digits(entry.size) - 1;
    }
    for (const std::string& build_path : removes) {
        LT_TRY(check_stop(stop));
        LT_ASSIGN_OR_RETURN(auto split, split_target_path(build_path));
        auto [at, fresh] = remove_text.try_emplace(split.first, 0);
        if (fresh)
            at->second = plan.op_size(helper::op::Remove{split.first, ""}) +
                         2 * plan.op_size(helper::op::RemoveEmptyDirs{split.first, ""});
        // A prune's folder is shorter than the removed path below it.
        total += at->second + 3 * inner_size(split.second);
    }
    for (const Op& op : extra) total += plan.op_size(op);
    return total;
}

std::uint64_t kept_size_at_most(std::span<const std::string> kept) {
    if (kept.empty())
        return 0;
    // The install's own keys (a product id of at most 40 characters, a channel) with
    // "kept":[], and per file {"root":"Applications","path":"","hash":"<64>","size":<20>},
    constexpr std::uint64_t list = 100, file = 51 + 64 + 20 + 1;
    std::uint64_t total = list;
    for (const std::string& build_path : kept) total += file + inner_size(build_path);
    return total;
}

namespace {

// Prune folders, ordered deepest first, then by target and folder text.
using Folder = std::pair<helper::InstallTarget, std::string>;
struct DeeperFirst {
    bool operator()(const Folder& a, const Folder& b) const {
        auto da = slashes(a.second), db = slashes(b.second);
        if (da != db)
            return da > db;
        return a < b;
    }
};

// The removals of a plan in their order, and the folders pruned after them.
struct Removals {
    struct Removal {
        helper::op::Remove op;
        bool early = false;
    };
    // A folder is pruned after the removals of each group it has files in: an early prune
    // finds it still holding later removals, so the late group prunes it again.
    struct PruneGroups {
        bool early = false, late = false;
    };
    std::vector<Removal> removals;
    std::map<Folder, PruneGroups, DeeperFirst> prunes;

    std::size_t op_count() const {
        std::size_t count = removals.size();
        for (const auto& [folder, groups] : prunes)
            count += static_cast<std::size_t>(groups.early) + static_cast<std::size_t>(groups.late);
        return count;
    }
};

Result<Removals> order_removals(std::span<const std::string> writes,
                                std::span<const std::string> removes, const std::stop_token& stop) {
    Removals made;
    auto& removals = made.removals;
    removals.reserve(removes.size());
    for (const std::string& build_path : removes) {
        LT_TRY(check_stop(stop));
        LT_ASSIGN_OR_RETURN(auto split, split_target_path(build_path));
        removals.push_back({helper::op::Remove{split.first, std::move(split.second)}});
    }

    // A removal goes first when it is in the way of a placement: the same file in another case,
    // a file where a folder will be, a folder where a file will be. Found by walking the
    // placements once against the removals' folded keys, so that what is held beside the
    // plan grows with the removals, not with the build. Nothing is in the way of no placement
    // (an uninstall).
    if (!removals.empty() && !writes.empty()) {
        std::unordered_map<std::string, std::vector<std::size_t>> by_key, by_folder;
        for (std::size_t i = 0; i < removals.size(); ++i) {
            LT_TRY(check_stop(stop));
            std::string key = folded_key(removals[i].op.root, removals[i].op.path);
            for (auto slash = key.find('/'); slash != std::string::npos;
                 slash = key.find('/', slash + 1))
                by_folder[key.substr(0, slash)].push_back(i);
            by_key[std::move(key)].push_back(i);
        }
        auto early = [&](const auto& map, const std::string& key) {
            if (auto found = map.find(key); found != map.end())
                for (std::size_t i : found->second) removals[i].early = true;
        };
        for (const std::string& build_path : writes) {
            LT_TRY(check_stop(stop));
            LT_ASSIGN_OR_RETURN(auto split, split_target_path(build_path));
            const std::string key = folded_key(split.first, split.second);
            early(by_key, key);     // the same file in another case
            early(by_folder, key);  // a folder where this file will be
            for (auto slash = key.find('/'); slash != std::string::npos;
                 slash = key.find('/', slash + 1))
                early(by_key, key.substr(0, slash));  // a file where a folder will be
        }
    }

    // Each folder pruned, early when any early removal needs it.
    for (const auto& removal : removals) {
        const std::string& path = removal.op.path;
        if (auto slash = path.rfind('/'); slash != std::string::npos) {
            auto& groups = made.prunes[{removal.op.root, path.substr(0, slash)}];
            (removal.early ? groups.early : groups.late) = true;
        }
    }
    return made;
}

}  // namespace

Result<std::size_t> plan_file_op_count(std::span<const std::string> writes,
                                       std::span<const std::string> removes, std::size_t migrations,
                                       std::stop_token stop) {
    LT_ASSIGN_OR_RETURN(Removals removals, order_removals(writes, removes, stop));
    return writes.size() + removals.op_count() + migrations;
}

Result<Plan> plan_file_ops(const model::Manifest& manifest, const fs::path& staging,
                           std::vector<std::string> writes, std::span<const std::string> removes,
                           std::size_t migrations, std::size_t room_after) {
    LT_ASSIGN_OR_RETURN(Removals ordered, order_removals(writes, removes, {}));
    auto& removals = ordered.removals;
    const auto& prunes = ordered.prunes;

    Plan plan;
    plan.ops.reserve(writes.size() + ordered.op_count() + migrations + room_after);
    auto add_removals = [&](bool early) {
        for (auto& removal : removals)
            if (removal.early == early)
                plan.ops.emplace_back(std::move(removal.op));
        for (const auto& [folder, groups] : prunes)
            if (early ? groups.early : groups.late)
                plan.ops.emplace_back(helper::op::RemoveEmptyDirs{folder.first, folder.second});
    };
    add_removals(true);
    const FileIndex by_path(manifest.files);
    for (std::string& build_path : writes) {
        const model::FileEntry* entry = by_path.find(manifest.files, build_path);
        LT_CHECK(entry != nullptr, "planned files are in the manifest");
        std::string source = (staging / build_path).string();
        if (!is_valid_utf8(source))
            return fail("io", source + " isn't valid UTF-8");
        LT_ASSIGN_OR_RETURN(auto split, take_target_path(std::move(build_path)));
        plan.ops.emplace_back(helper::op::Place{std::move(source), split.first,
                                                std::move(split.second), entry->hash, entry->size,
                                                entry->executable, false});
    }
    add_removals(false);
    for (std::size_t i = 0; i < migrations; ++i)
        plan.ops.emplace_back(
            helper::op::Migrate{helper::MigrateAction::disable_legacy_tandrel_vst3});
    return plan;
}

}  // namespace lt::engine
