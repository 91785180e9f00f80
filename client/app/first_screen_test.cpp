/*
 * Tests the root-element mark on sample pages, and FirstScreen with in-memory credential stores:
 * one that is empty, one holding a session, one whose reads fail, and one that blocks until
 * released. The blocking store shows that a late answer leaves the first page unmarked, and that
 * every page after the first is served as it came.
 */
#include "client/app/first_screen.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "client/api/session.h"
#include "tests/support/memory_credentials.h"

namespace lt::app {
namespace {

using namespace std::chrono_literals;
using test_support::MemoryCredentialStore;

// The root tag already has an attribute, so `marked` shows the mark inserted straight after
// `<html`, ahead of `lang`.
constexpr std::string_view page = "<!doctype html>\n<html lang=\"en\">\n  <head></head>\n</html>\n";
const std::string marked =
    "<!doctype html>\n<html data-lt-first=\"sign-in\" lang=\"en\">\n  <head></head>\n</html>\n";

TEST(MarkSignInFirst, MarksTheRootElementOnly) {
    struct Case {
        std::string_view html, want;
    };
    // "<htmlish>" is passed over because the character after `<html` is a letter. A bare "<html"
    // at the end has nothing after it, so it stays as it is.
    const Case cases[] = {
        {page, marked},
        {"<html>x</html>", R"(<html data-lt-first="sign-in">x</html>)"},
        // A look-alike tag before the root is passed over.
        {"<!-- <htmlish> --><html>", R"(<!-- <htmlish> --><html data-lt-first="sign-in">)"},
        {"no page here", "no page here"},
        {"<html", "<html"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mark_sign_in_first(std::string(c.html)), c.want) << c.html;
}

model::Credentials stored_session() {
    return model::Credentials{"token", model::AccountUser{"u-1", "ada@example.com", "Ada", ""}};
}

TEST(FirstScreen, MarksTheFirstPageOnlyWhenNoSessionIsStored) {
    MemoryCredentialStore empty;
    MemoryCredentialStore with_session;
    ASSERT_TRUE(api::store_credentials(with_session, stored_session()).has_value());
    MemoryCredentialStore locked;
    // Reads fail, so the load yields no answer and the page stays unmarked, leaving it to ask.
    locked.fail_with(MemoryCredentialStore::Op::read, "the keyring is locked");

    struct Case {
        const char* name;
        platform::CredentialStore& store;
        std::string want;
    };
    const Case cases[] = {
        {"no session", empty, marked},
        {"a session", with_session, std::string(page)},
        {"store unreadable", locked, std::string(page)},
    };
    for (const Case& c : cases) {
        FirstScreen first;
        first.start(c.store);
        // The 10s is only an upper bound: wait_for returns as soon as the reader thread has set
        // its value.
        EXPECT_EQ(first.page(std::string(page), 10s), c.want) << c.name;
        // A later load (the page reloaded after a sign-in) goes as it is.
        EXPECT_EQ(first.page(std::string(page), 10s), page) << c.name;
    }
}

TEST(FirstScreen, UnstartedLeavesThePageAlone) {
    FirstScreen first;
    // Without start there is no pending read, so the page comes back unchanged even with no wait
    // at all.
    EXPECT_EQ(first.page(std::string(page), 0s), page);
}

// A store that answers only when let go.
class HeldStore final : public platform::CredentialStore {
public:
    // Blocks until release(), then reports nothing stored, which would mark the page if it came in
    // time.
    platform::CredentialResult<std::optional<std::string>> read(std::string_view,
                                                                std::string_view) override {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return open_; });
        return std::nullopt;
    }
    platform::CredentialResult<void> write(std::string_view, std::string_view,
                                           std::string_view) override {
        return {};
    }
    platform::CredentialResult<void> remove(std::string_view, std::string_view) override {
        return {};
    }
    void release() {
        {
            std::scoped_lock lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

TEST(FirstScreen, AStoreTooSlowLeavesThePageToAsk) {
    // Declared outside the block, so the store outlives the FirstScreen whose reader thread calls
    // it.
    HeldStore store;
    {
        FirstScreen first;
        first.start(store);
        // The 1ms wait expires while the read is still blocked: the page is served unmarked and
        // counts as the first.
        EXPECT_EQ(first.page(std::string(page), 1ms), page);
        // Lets the blocked reader finish, so that the jthread can join when `first` is destroyed
        // at the block's end.
        store.release();
        // The answer came too late for the page that was served; none is served marked after.
        EXPECT_EQ(first.page(std::string(page), 10s), page);
    }
}

}  // namespace
}  // namespace lt::app
