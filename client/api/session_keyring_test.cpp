// The stored session through a real Secret Service (run inside a private keyring session).

#include <gtest/gtest.h>

#include "client/api/session.h"

namespace lt::api {
namespace {

// Deleting first clears any entry an earlier run left behind, so the load below must come back
// empty rather than signed in.
TEST(StoredSessionInSecretService, RoundTrip) {
    auto store = platform::make_secret_service_store();
    ASSERT_TRUE(delete_credentials(*store).has_value());
    auto none = load_credentials(*store);
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_FALSE(none->has_value());

    model::Credentials credentials;
    credentials.token = "session-token-1";
    credentials.user = {"u-1", "ada@example.com", "Ada Ñ", "admin"};
    ASSERT_TRUE(store_credentials(*store, credentials).has_value());

    // Reads the raw entry to pin the exact compact JSON the keyring holds, including the non-ASCII
    // display name kept byte for byte.
    auto secret = store->read(session_service, session_account);
    ASSERT_TRUE(secret.has_value() && secret->has_value());
    EXPECT_EQ(**secret, R"({"token":"session-token-1","user":{"id":"u-1",)"
                        R"("email":"ada@example.com","displayName":"Ada Ñ","role":"admin"}})");

    auto loaded = load_credentials(*store);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->token, "session-token-1");
    EXPECT_EQ((*loaded)->user.display_name, "Ada Ñ");

    ASSERT_TRUE(delete_credentials(*store).has_value());
    EXPECT_FALSE(load_credentials(*store).value().has_value());
    // A second delete on the entry that is now gone still succeeds.
    EXPECT_TRUE(delete_credentials(*store).has_value());
}

}  // namespace
}  // namespace lt::api
