/*
 * Tests link reading and handling against tables of link texts and a fake application host.
 * reading_name turns each LinkReading into text: "sign-in code state", "malformed", "invalid", or
 * the pending-link JSON of a LinkTarget. One expected-string column can therefore cover all four
 * readings. HandleLinkTest writes the real log into a temporary directory once per suite and reads
 * back only the lines added since its last look. It drives FakeAppHost's queued work with run_all,
 * so a test can check the state both before and after the main-thread work runs.
 */
#include "client/links/links.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>

#include "client/logging/logger.h"
#include "core/fs.h"
#include "tests/support/fake_app_host.h"

namespace lt::links {
namespace {

namespace fs = std::filesystem;

// A run of n copies of c; with the default 'a' it is a valid link token when n is from 16 to 128.
std::string token(std::size_t n, char c = 'a') {
    return std::string(n, c);
}

// A 16-character code and a 20-character state that both pass is_valid_link_token; the state also
// covers '-' and '_'.
const std::string code16 = "abcDEF0123456789";
const std::string state20 = "state-_state-_state_";

LinkTarget library() {
    return {LinkTarget::Kind::library, {}};
}
LinkTarget updates() {
    return {LinkTarget::Kind::updates, {}};
}
LinkTarget product(std::string slug) {
    return {LinkTarget::Kind::product, std::move(slug)};
}
LinkTarget unknown_product() {
    return {LinkTarget::Kind::unknown_product, {}};
}

// Uses the model's pending-link serializer, so expectations are written as the JSON the front-end
// receives.
std::string link_json(const std::optional<LinkTarget>& link) {
    std::string out;
    model::serialize_pending_link(out, link);
    return out;
}

std::string reading_name(const LinkReading& r) {
    if (auto* s = std::get_if<SignInLink>(&r))
        return "sign-in " + s->code + " " + s->state;
    if (std::holds_alternative<MalformedSignInLink>(r))
        return "malformed";
    if (std::holds_alternative<InvalidLink>(r))
        return "invalid";
    return link_json(std::get<LinkTarget>(r));
}

TEST(ReadLink, NavigationLinks) {
    struct Case {
        std::string link;
        std::string expected;
    };
    const std::string library = R"({"kind":"library"})";
    const std::string updates = R"({"kind":"updates"})";
    const std::string unknown = R"({"kind":"unknown_product"})";
    const Case cases[] = {
        {"loomtide://library", library},
        {"loomtide:library", library},
        {"LOOMTIDE://Updates/", updates},
        {"loomtide://updates/later/segments", updates},
        {"loomtide://product/tandrel", R"({"kind":"product","slug":"tandrel"})"},
        {"loomtide://product/guild?from=mail", R"({"kind":"product","slug":"tandrel"})"},
        {"loomtide://PRODUCT/guild#top", R"({"kind":"product","slug":"tandrel"})"},
        {"loomtide://product/tandrel/", unknown},
        {"loomtide://product/Example", unknown},
        {"loomtide://product", unknown},
        {"loomtide://product/", unknown},
        // The one product-id rule: what the launcher installs, its links reach.
        {"loomtide://product/a-b", R"({"kind":"product","slug":"a-b"})"},
        {"loomtide://product/a.b", unknown},
        {"loomtide://product/" + token(40, 'z'),
         R"({"kind":"product","slug":")" + token(40, 'z') + "\"}"},
        {"loomtide://product/" + token(41, 'z'), unknown},
        {"loomtide://", library},
        {"loomtide:///product/x", library},
        {"loomtide://somewhere/else", library},
        {"  loomtide://updates \n", updates},
        {"\u00a0loomtide://updates\u3000", updates},
        // "auth" followed by more path is not a sign-in link: it opens the library.
        {"loomtide://auth/x?code=" + code16 + "&state=" + state20, library},
        {"https://example/product/x", "invalid"},
        {"loomtidex://library", "invalid"},
        {"library", "invalid"},
        {"", "invalid"},
        {"   ", "invalid"},
        {"loomtide://lib\trary", "invalid"},
        {"loomtide://lib\u0085rary", "invalid"},
        {"loomtide://library/" + token(493), library},  // 512 bytes
        {"loomtide://library/" + token(494), "invalid"},
    };
    // SCOPED_TRACE puts the link into any failure message, so a failing row can be told apart from
    // the rest.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(reading_name(read_link(c.link)), c.expected);
    }
}

TEST(ReadLink, SignInLinks) {
    struct Case {
        std::string link;
        std::string expected;
    };
    const std::string ok = "sign-in " + code16 + " " + state20;
    const std::string q = "code=" + code16 + "&state=" + state20;
    // Covers parameter order, extra slashes, case-insensitive scheme and path, and skipped empty
    // pieces and fragments. The malformed rows cover an extra or repeated parameter, a missing
    // state, a bare name, a name in the wrong case, a '%' escape, a tab, tokens of 15 and 129
    // characters, and an auth link over 512 bytes.
    const Case cases[] = {
        {"loomtide://auth?" + q, ok},
        {"loomtide://auth/?state=" + state20 + "&code=" + code16, ok},
        {"loomtide:auth?" + q, ok},
        {"LoomTide://AUTH?" + q, ok},
        {"loomtide://auth//?" + q, ok},
        {"loomtide://auth?" + q + "#fragment&lang=en", ok},
        {"loomtide://auth?&&" + q + "&", ok},
        {" loomtide://auth?" + q + "\n", ok},
        {"loomtide://auth?" + q + "&lang=en", "malformed"},
        {"loomtide://auth?" + q + "&code=" + code16, "malformed"},
        {"loomtide://auth?code=" + token(15) + "&state=" + state20, "malformed"},
        {"loomtide://auth?code=" + token(129) + "&state=" + state20, "malformed"},
        {"loomtide://auth?code=" + token(128) + "&state=" + state20,
         "sign-in " + token(128) + " " + state20},
        {"loomtide://auth?code=" + code16, "malformed"},
        {"loomtide://auth", "malformed"},
        {"loomtide://auth?" + q + "&flag", "malformed"},
        {"loomtide://auth?Code=" + code16 + "&state=" + state20, "malformed"},
        {"loomtide://auth?code=" + code16 + "%21&state=" + state20, "malformed"},
        {"loomtide://auth?code=abc\tdefghijklmnop&state=" + state20, "malformed"},
        // Too long for any link, but it is a sign-in link: malformed, not invalid.
        {"loomtide://auth?" + q + "&" + token(500), "malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(reading_name(read_link(c.link)), c.expected);
    }
}

TEST(LinkToken, Limits) {
    EXPECT_FALSE(is_valid_link_token(token(15)));
    EXPECT_TRUE(is_valid_link_token(token(16)));
    EXPECT_TRUE(is_valid_link_token("AZaz09-_AZaz09-_"));
    EXPECT_TRUE(is_valid_link_token(token(128)));
    EXPECT_FALSE(is_valid_link_token(token(129)));
    // '=' is outside the token alphabet; the last case fails on its non-ASCII letter.
    EXPECT_FALSE(is_valid_link_token("abcdefghijklmno="));
    EXPECT_FALSE(is_valid_link_token("abcdefghijklmnö"));
}

TEST(PendingLink, NewerReplacesOlderAndTakeEmpties) {
    PendingLink pending;
    EXPECT_EQ(take_pending_link(pending), std::nullopt);
    // The second put overwrites the first before any take, and take then empties the slot.
    pending.put(updates());
    pending.put(product("tandrel"));
    EXPECT_EQ(take_pending_link(pending), product("tandrel"));
    EXPECT_EQ(take_pending_link(pending), std::nullopt);
}

class HandleLinkTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp fills in the XXXXXX in place, so pattern then holds the path of the created
        // directory.
        std::string pattern = (fs::temp_directory_path() / "lt-links-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        dir_ = pattern;
        // The logger and its file are set up once for the suite; each test sees only its own lines
        // through seen_.
        logging::init_logger();
        ASSERT_TRUE(logging::init_log_file(dir_));
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The log lines written since the last call, each without its timestamp.
    std::vector<std::string> new_log_lines() {
        logging::flush_log();
        std::string text = lt::read_file(dir_ / "loomtide.log").value_or("");
        std::vector<std::string> lines;
        // Starts at seen_, the byte offset reached by the last call. Each line is cut after its
        // second space, which leaves the leading space seen in the expected lines.
        for (std::size_t at = seen_; at < text.size();) {
            auto end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
            at = end + 1;
        }
        // The next call starts after everything read here.
        seen_ = text.size();
        return lines;
    }

    // Consumes lines left by earlier tests, so each test starts with no new lines.
    void SetUp() override { new_log_lines(); }

    static inline fs::path dir_;
    std::size_t seen_ = 0;
    test::FakeAppHost host_;
    PendingLink pending_;
    std::vector<std::string> sign_ins_;
    // The sign-in callback only records each SignInLink as text, in the same form reading_name
    // uses.
    LinkServices links_{host_, pending_, [this](SignInLink link) {
                            sign_ins_.push_back("sign-in " + link.code + " " + link.state);
                        }};
};

TEST_F(HandleLinkTest, NavigationLinkIsStoredThenAnnounced) {
    handle_link(links_, "loomtide://product/guild");
    // Before run_all, handle_link has only queued work, so no host call has happened yet.
    EXPECT_TRUE(host_.take_calls().empty()) << "the window is touched only from the main thread";
    host_.run_all();
    EXPECT_EQ(host_.take_calls(), (std::vector<std::string>{"show", "emit link null"}));
    EXPECT_EQ(new_log_lines(),
              (std::vector<std::string>{" INFO links: opening link loomtide://product/tandrel"}));
    EXPECT_EQ(take_pending_link(pending_), product("tandrel"));
}

TEST_F(HandleLinkTest, TwoQuickLinksLeaveTheSecondAndTwoEvents) {
    handle_link(links_, "loomtide://updates");
    handle_link(links_, "loomtide://product/Nope");
    host_.run_all();
    // Two links give four host calls, a show and an emit for each, though only the second link
    // stays pending.
    EXPECT_EQ(host_.take_calls().size(), 4u);
    EXPECT_EQ(take_pending_link(pending_), unknown_product());
    EXPECT_EQ(take_pending_link(pending_), std::nullopt);
    EXPECT_EQ(new_log_lines(), (std::vector<std::string>{
                                   " INFO links: opening link loomtide://updates",
                                   " INFO links: opening link loomtide://product/(invalid slug)"}));
}

TEST_F(HandleLinkTest, LinkKeptWhenTheEventLoopIsGone) {
    // With the loop gone, the posted notify_link never runs, yet the link stays in the slot for a
    // later take.
    host_.loop_gone = true;
    handle_link(links_, "loomtide://library");
    host_.run_all();
    EXPECT_TRUE(host_.take_calls().empty());
    EXPECT_EQ(take_pending_link(pending_), library());
}

TEST_F(HandleLinkTest, SignInLinkGoesToTheSignInAndIsNeverStored) {
    // A sign-in link makes no host call and stores nothing; it only calls the sign-in callback and
    // writes one log line.
    handle_link(links_, "loomtide://auth?code=" + code16 + "&state=" + state20);
    host_.run_all();
    EXPECT_TRUE(host_.take_calls().empty());
    EXPECT_EQ(sign_ins_, (std::vector<std::string>{"sign-in " + code16 + " " + state20}));
    EXPECT_EQ(take_pending_link(pending_), std::nullopt);
    auto lines = new_log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], " INFO links: opening link loomtide://auth (browser sign-in)");
}

TEST_F(HandleLinkTest, RejectedLinksAreLoggedAndNothingElse) {
    // "short" is under 16 characters, so this auth link is malformed; the https link is invalid.
    // Both are only logged.
    handle_link(links_, "loomtide://auth?code=short&state=" + state20);
    handle_link(links_, "https://example/product/x");
    host_.run_all();
    EXPECT_TRUE(host_.take_calls().empty());
    EXPECT_EQ(take_pending_link(pending_), std::nullopt);
    EXPECT_EQ(new_log_lines(),
              (std::vector<std::string>{
                  " WARN links: ignored a malformed loomtide://auth link",
                  " WARN links: ignored a link that isn't a valid loomtide:// link"}));
}

TEST_F(HandleLinkTest, LaunchLinksInOrderAndAReadFailureIsLogged) {
    // No run_all is needed: the links are stored at once, in order, so the later library link
    // replaces updates.
    handle_launch_links(links_,
                        std::vector<std::string>{"loomtide://updates", "loomtide://library"});
    EXPECT_EQ(take_pending_link(pending_), library());
    new_log_lines();
    // A failed Result logs its message and handles no links.
    handle_launch_links(links_, lt::fail("io", "no arguments"));
    EXPECT_EQ(
        new_log_lines(),
        (std::vector<std::string>{" WARN links: couldn't read the launch link: no arguments"}));
}

TEST_F(HandleLinkTest, ForwardedLinksArriveAsAJsonArray) {
    // The mixed-case scheme is accepted because normalized_url lowers it before handle_link.
    on_deep_link_urls(links_, R"(["LoomTide://updates","loomtide://product/tandrel"])");
    host_.run_all();
    EXPECT_EQ(take_pending_link(pending_), product("tandrel"));
    EXPECT_EQ(new_log_lines().size(), 2u);

    // Payloads that do not read as a list of absolute URLs are dropped whole, without a line.
    for (std::string payload : {R"("loomtide://updates")", R"(["loomtide://updates",5])",
                                R"(["loomtide://updates","not a url"])", "[", R"(["://x"])"}) {
        SCOPED_TRACE(payload);
        on_deep_link_urls(links_, payload);
        // Each payload leaves nothing pending: a bare string, a non-string element, a non-URL
        // entry next to a good one, broken JSON, and an empty scheme.
        EXPECT_EQ(take_pending_link(pending_), std::nullopt);
    }
    // None of the dropped payloads wrote a log line.
    EXPECT_TRUE(new_log_lines().empty());
}

}  // namespace
}  // namespace lt::links
