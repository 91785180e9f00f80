/*
 * Checks plan_file_ops and plan_file_size_at_most against what the helper code accepts. The first
 * test plans removals that stand in the way of placements and compares the order of the place,
 * remove and prune operations that come out; validate_plan must then accept the whole plan. The
 * second test serializes plans for several kinds of path and checks that the size counted ahead is
 * at least the written text and less than twice it.
 */
#include "client/engine/file_ops_plan.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "helper/plan_format.h"
#include "helper/validate.h"

namespace lt::engine {
namespace {

TEST(PlanFileOps, RemovesPrunesAndWhatGoesFirst) {
    model::Manifest manifest{1, {}};
    for (const char* path : {"Applications/App/data", "Applications/App/docs/README.txt",
                             "Applications/App/lib/x.dll"})
        manifest.files.push_back({path, 1, std::string(64, 'a'), false, {}});
    const std::vector<std::string> writes = {
        "Applications/App/data", "Applications/App/docs/README.txt", "Applications/App/lib/x.dll"};
    const std::vector<std::string> removes = {
        "VST3/P.vst3/Contents/x64/P.vst3",
        "VST3/P.vst3/Contents/Resources/a.png",
        "Applications/App/data/old.bin",     // a folder that becomes a file
        "Applications/App/docs/readme.TXT",  // the same file in other letter case
        "Applications/App/lib",              // a file that becomes a folder
        "Applications/App/gone.txt",
        "CLAP/top.clap"};
    // The plan's paths lose their top folder (Applications, VST3, CLAP), as the expected list
    // below shows.
    auto plan = plan_file_ops(manifest, "/staging", writes, removes, 0);
    ASSERT_TRUE(plan);
    std::vector<std::string> seen;
    for (const Op& op : plan->ops) {
        std::visit(
            [&](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, helper::op::Place>)
                    seen.push_back("place " + o.path);
                else if constexpr (std::is_same_v<T, helper::op::Remove>)
                    seen.push_back("remove " + o.path);
                else if constexpr (std::is_same_v<T, helper::op::RemoveEmptyDirs>)
                    seen.push_back("prune " + o.path);
            },
            op);
    }
    // Expected order: the three removes in the way, then their folders' prunes deepest first, then
    // the placements. After those come the other removes in the order given, then their prunes.
    // "prune App" shows up twice: once to clear the way, and once more after gone.txt is removed.
    EXPECT_EQ(
        seen,
        (std::vector<std::string>{
            "remove App/data/old.bin", "remove App/docs/readme.TXT", "remove App/lib",
            "prune App/data", "prune App/docs", "prune App", "place App/data",
            "place App/docs/README.txt", "place App/lib/x.dll", "remove P.vst3/Contents/x64/P.vst3",
            "remove P.vst3/Contents/Resources/a.png", "remove App/gone.txt", "remove top.clap",
            "prune P.vst3/Contents/Resources", "prune P.vst3/Contents/x64", "prune App"}));

    // The helper takes the whole plan at once, the case rename included: one run, one prompt.
    EXPECT_TRUE(helper::validate_plan(*plan));
}

// What planning counts before anything is fetched is never less than the plan file the helper
// is then given, whatever the paths hold, and not far above it.
TEST(PlanFileOps, ThePlanFileIsNoLargerThanCountedAhead) {
    struct Case {
        const char* what;
        std::vector<std::string> writes;
        std::vector<std::string> removes;
        bool executable = false;
    };
    // 255 bytes is the longest name part most filesystems allow, so this case tests the counting
    // at that size.
    const std::string long_part(255, 'l');
    const Case cases[] = {
        {"plain paths", {"VST3/P.vst3/Contents/x86_64-linux/P.so", "CLAP/P.clap"}, {}},
        {"executables, removals and their folders",
         {"Applications/App/app"},
         {"Applications/App/old/a", "Applications/App/old/deeper/b", "CLAP/gone.clap"},
         true},
        {"escapes and other scripts",
         {"Support/S\xc3\xa9quences/\xe3\x82\xb5 \"q\" \\ \x7f.wav"},
         {"Support/\xf0\x9f\x8e\xb9/\"old\"/x"}},
        {"long parts", {"Support/" + long_part + "/" + long_part}, {"Support/" + long_part}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model::Manifest manifest{1, {}};
        for (const auto& path : c.writes)
            manifest.files.push_back({path, 1'234'567, std::string(64, 'a'), c.executable, {}});
        // A name with quotes makes the extra operation's escaping part of the counted size.
        const std::vector<Op> extra = {
            helper::op::RemoveUninstallEntry{helper::InstallScope::machine, "Demo \"Pro\""}};
        // The staging path holds non-ASCII bytes because it ends up in each placement's source
        // path.
        const std::filesystem::path staging =
            "/data/pr\xc3\xb6"
            "ducts/demo/staging";
        auto counted = plan_file_size_at_most(
            staging, c.writes,
            [&](std::string_view path) -> const model::FileEntry& {
                for (const auto& entry : manifest.files)
                    if (entry.path == path)
                        return entry;
                throw std::logic_error("not a write");
            },
            c.removes, extra);
        ASSERT_TRUE(counted);
        auto plan = plan_file_ops(manifest, staging, c.writes, c.removes, 0);
        ASSERT_TRUE(plan);
        // The count treats every placement as a seed, so the plan is marked the same way before it
        // is measured.
        for (Op& op : plan->ops)
            if (auto* place = std::get_if<helper::op::Place>(&op))
                place->seed = true;
        // Extra operations are counted as they are, so they are appended unchanged.
        plan->ops.insert(plan->ops.end(), extra.begin(), extra.end());
        std::string text;
        helper::serialize_helper_plan(*plan, text);
        // A count below the text would let a plan pass the bound and still overflow it; the upper
        // check keeps the estimate from being uselessly loose.
        EXPECT_GE(*counted, text.size());
        EXPECT_LT(*counted, text.size() * 2);
    }
}

}  // namespace
}  // namespace lt::engine
