#include "client/engine/file_ops_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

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

}  // namespace
}  // namespace lt::engine
