#include <gtest/gtest.h>

#include "desktop/plugins.h"

namespace lt::desktop {
namespace {

TEST(LinkFromArgs, TakesExactlyOneUrlOfARegisteredScheme) {
    const std::vector<std::string> schemes{"loomtide"};
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {{"/opt/loomtide", "loomtide://product/tandrel"}, "loomtide://product/tandrel"},
        {{"/opt/loomtide", "LoomTide://Updates/"}, "loomtide://Updates/"},
        {{"/opt/loomtide", "loomtide:library"}, "loomtide:library"},
        {{"/opt/loomtide"}, std::nullopt},
        {{"/opt/loomtide", "loomtide://library", "extra"}, std::nullopt},
        {{"/opt/loomtide", "https://example.test/"}, std::nullopt},
        {{"/opt/loomtide", "loomtides://library"}, std::nullopt},
        {{"/opt/loomtide", "--flag"}, std::nullopt},
        {{"/opt/loomtide", ":loomtide"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
        EXPECT_EQ(link_from_args(c.args, schemes), c.link);
    }
}

}  // namespace
}  // namespace lt::desktop
