/*
 * Runs one contract against the Secret Service store and against an in-memory store, chosen by a
 * boolean test parameter. It then checks the failures that can be injected into the in-memory
 * store. Each contract test first removes both accounts it uses under one service, so entries left
 * by an earlier run cannot change its result.
 */
#include "platform/credentials.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/memory_credentials.h"

namespace lt::platform {
namespace {

using test_support::MemoryCredentialStore;

// The same contract holds for the real Secret Service and for the in-memory stand-in.
class CredentialStoreContract : public testing::TestWithParam<bool> {
protected:
    // True selects the Secret Service and false the memory store; the instantiation below names
    // the two runs.
    void SetUp() override {
        if (GetParam())
            store_ = make_secret_service_store();
        else
            store_ = std::make_unique<MemoryCredentialStore>();
        // Removing a missing entry must succeed, so these asserts also stop the test early when
        // the store can't be reached.
        ASSERT_TRUE(store_->remove(service_, "credentials").has_value());
        ASSERT_TRUE(store_->remove(service_, "other").has_value());
    }

    std::unique_ptr<CredentialStore> store_;
    const std::string service_ = "com.example.credential-test";
};

TEST_P(CredentialStoreContract, MissingEntryReadsAsNoneAndRemovesCleanly) {
    auto read = store_->read(service_, "credentials");
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_FALSE(read->has_value());
    EXPECT_TRUE(store_->remove(service_, "credentials").has_value());
}

TEST_P(CredentialStoreContract, RoundTripReplacesAndRemoves) {
    // A long UTF-8 secret with JSON punctuation, as a stored session looks.
    std::string secret = R"({"token":"t0k","user":{"id":"u1","email":"ana@example.com",)"
                         R"("displayName":"Åsa Ñúñez","role":"admin"}})";
    // The padding pushes the secret past 4,000 bytes next to non-ASCII text, so the read-back
    // comparison shows it is stored whole and unchanged.
    secret += std::string(4000, 'x');
    ASSERT_TRUE(store_->write(service_, "credentials", secret).has_value());
    ASSERT_TRUE(store_->write(service_, "other", "unrelated").has_value());

    auto read = store_->read(service_, "credentials");
    ASSERT_TRUE(read.has_value()) << read.error().text;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, secret);

    // A second write to the same pair replaces the secret rather than adding an entry.
    ASSERT_TRUE(store_->write(service_, "credentials", "second").has_value());
    read = store_->read(service_, "credentials");
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, "second");

    ASSERT_TRUE(store_->remove(service_, "credentials").has_value());
    read = store_->read(service_, "credentials");
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());

    // The other account's entry is untouched.
    read = store_->read(service_, "other");
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, "unrelated");
}

TEST_P(CredentialStoreContract, ConcurrentRemovesOfOneEntryAllSucceed) {
    // Several requests that all found the session rejected delete it at once; the ones that
    // come second find it gone, which is what they wanted.
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(store_->write(service_, "credentials", "session").has_value());
        // Each thread writes only its own slot, so the vector needs no lock. Four threads race to
        // remove one entry each round, and any thread that finds the entry already gone must still
        // report success.
        std::vector<std::string> errors(4);
        std::vector<std::thread> removers;
        for (auto& error : errors)
            removers.emplace_back([&] {
                auto removed = store_->remove(service_, "credentials");
                if (!removed)
                    error = removed.error().text;
            });
        for (auto& t : removers) t.join();
        for (const auto& error : errors) EXPECT_EQ(error, "") << "round " << round;
        // Once all removers have joined, the entry must be gone however their calls interleaved.
        auto read = store_->read(service_, "credentials");
        ASSERT_TRUE(read.has_value());
        EXPECT_FALSE(read->has_value());
    }
}

// The name function turns the boolean parameter into readable test names.
INSTANTIATE_TEST_SUITE_P(Stores, CredentialStoreContract, testing::Values(true, false),
                         [](const auto& param_info) {
                             return param_info.param ? "SecretService" : "Memory";
                         });

TEST(MemoryCredentialStore, InjectedFailuresCarryTheirText) {
    MemoryCredentialStore store;
    // The failure injected for writes fails the write with exactly that text. Reads keep working,
    // and the failed write is still counted as one call.
    store.fail_with(MemoryCredentialStore::Op::write, "collection is locked");
    auto written = store.write("s", "a", "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text, "collection is locked");
    EXPECT_TRUE(store.read("s", "a").has_value());
    EXPECT_EQ(store.calls(MemoryCredentialStore::Op::write), 1);
}

}  // namespace
}  // namespace lt::platform
