#include "platform/opener.h"

#include <gtest/gtest.h>

namespace lt::platform {
namespace {

// Nothing on this machine handles the scheme: the system's own reason comes back.
TEST(Opener, AnAddressNothingOpensFailsWithTheSystemsText) {
    auto opened = open_url("lt-no-handler-here:anything");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "opener");
    EXPECT_FALSE(opened.error().message.empty());
}

}  // namespace
}  // namespace lt::platform
