/*
 * Checks that desktop_context hands a real built context to the framework: the identity fields,
 * the default icon, the asset callback with its fallback logging, and the permission judge for
 * plugin, own and non-local calls.
 */
#include "client/config/desktop_context.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace lt::config {
namespace {

TEST(DesktopContext, ServesTheLauncherConfiguration) {
    log::CapturingSink log;
    auto ctx = std::make_shared<const AppContext>(build_app_context(embedded_assets()));
    desktop::Context c = desktop_context(ctx);
    EXPECT_EQ(c.identifier, "com.fernhollowsoundguild.loomtide");
    EXPECT_EQ(c.product_name, "Loomtide");
    EXPECT_EQ(c.version, "0.2.6");
    ASSERT_TRUE(c.default_icon);
    EXPECT_EQ(c.default_icon->width, 32);

    auto page = c.assets("/library");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->csp);
    // The "/library" request misses three keys before reaching the index page, giving three debug
    // lines under the "desktop" target.
    EXPECT_EQ(log.messages("desktop").size(), 3u);  // the three fallbacks

    using K = desktop::Verdict::Kind;
    const desktop::Caller main{true, "app://localhost", "main", "main"};
    const desktop::Caller remote{false, "null", "main", "main"};
    // The first Caller field marks the caller as local. The own command passes for a local caller,
    // while the same command from a non-local caller matches no grant and is refused with the ACL
    // message.
    EXPECT_EQ(c.judge("plugin:app|version", main).kind, K::plugin);
    EXPECT_EQ(c.judge("library_state", main).kind, K::own);
    auto refused = c.judge("library_state", remote);
    EXPECT_EQ(refused.kind, K::refused);
    EXPECT_EQ(refused.refusal, "Command library_state not allowed by ACL");
}

}  // namespace
}  // namespace lt::config
