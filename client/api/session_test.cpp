/*
 * Checks the stored-session helpers against an in-memory credential store. An absent entry reads
 * as signed out, and a store writes compact JSON that a later store replaces. Unreadable or
 * partial secrets load as nothing and stay in place, unknown members are skipped, and a failure in
 * each store operation surfaces as a keychain error.
 */
#include "client/api/session.h"

#include <gtest/gtest.h>

#include "tests/support/memory_credentials.h"

namespace lt::api {
namespace {

using test_support::MemoryCredentialStore;

model::Credentials sample_credentials() {
    model::Credentials credentials;
    credentials.token = "tok-1";
    credentials.user.id = "u1";
    credentials.user.email = "ana@example.com";
    credentials.user.role = "customer";
    return credentials;
}

// Dereferences the read result without checking it, so it only suits stores with no injected
// failure; nullopt means there is no entry.
std::optional<std::string> secret_of(MemoryCredentialStore& store) {
    return *store.read(session_service, session_account);
}

TEST(StoredSession, MissingEntryIsSignedOut) {
    MemoryCredentialStore store;
    auto loaded = load_credentials(store);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(delete_credentials(store).has_value());
}

TEST(StoredSession, StoresCompactJsonUnderTheServiceAndAccount) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store_credentials(store, sample_credentials()).has_value());
    // A display name that was never set is written as null rather than left out.
    EXPECT_EQ(secret_of(store), R"({"token":"tok-1","user":{"id":"u1","email":"ana@example.com",)"
                                R"("displayName":null,"role":"customer"}})");

    auto loaded = load_credentials(store);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->token, "tok-1");
    EXPECT_EQ((*loaded)->user.email, "ana@example.com");
    EXPECT_FALSE((*loaded)->user.display_name.has_value());

    model::Credentials second = sample_credentials();
    second.token = "tok-2";
    second.user.display_name = "Ana";
    ASSERT_TRUE(store_credentials(store, second).has_value());
    loaded = load_credentials(store);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->token, "tok-2");
    EXPECT_EQ((*loaded)->user.display_name, "Ana");

    ASSERT_TRUE(delete_credentials(store).has_value());
    EXPECT_FALSE(secret_of(store).has_value());
}

TEST(StoredSession, UnreadableSecretsCountAsSignedOutAndStay) {
    // Non-JSON, a user missing altogether, trailing text after the object, and the empty string.
    const char* secrets[] = {
        "not json",
        R"({"token":"t"})",
        R"({"token":"t","user":{"id":"u","email":"e"}} trailing)",
        "",
    };
    for (const char* secret : secrets) {
        SCOPED_TRACE(secret);
        MemoryCredentialStore store;
        ASSERT_TRUE(store.write(session_service, session_account, secret).has_value());
        auto loaded = load_credentials(store);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_FALSE(loaded->has_value());
        // The failed load leaves the unreadable entry exactly as it was.
        EXPECT_EQ(secret_of(store), secret);
    }
}

TEST(StoredSession, ExtraMembersAreSkipped) {
    MemoryCredentialStore store;
    // Leading and trailing whitespace and the unknown "expires" member are accepted, and a role
    // absent from the JSON loads as empty.
    ASSERT_TRUE(store
                    .write(session_service, session_account,
                           R"( {"token":"t","expires":5,"user":{"id":"u","email":"e"}} )")
                    .has_value());
    auto loaded = load_credentials(store);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->token, "t");
    EXPECT_EQ((*loaded)->user.role, "");
}

TEST(StoredSession, StoreFailuresAreKeychainErrors) {
    using Op = MemoryCredentialStore::Op;
    for (Op op : {Op::read, Op::write, Op::remove}) {
        MemoryCredentialStore store;
        // A failure is injected into one operation at a time; store_credentials meets the write
        // failure before it reaches its read-back.
        store.fail_with(op, "the collection is locked");
        Result<void> outcome;
        // For the read case, map drops the loaded value so every case compares as a Result<void>.
        if (op == Op::read)
            outcome = load_credentials(store).map([](auto&&) {});
        else if (op == Op::write)
            outcome = store_credentials(store, sample_credentials());
        else
            outcome = delete_credentials(store);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(),
                  (ApiError{"keychain", "secure storage error: the collection is locked"}));
    }
}

}  // namespace
}  // namespace lt::api
