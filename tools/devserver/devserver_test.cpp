/*
 * Tests the dev server end to end over real HTTP on loopback, using the sample data folder. The
 * fixture loads the data, starts a server on a free port and opens a client. Its login helper
 * posts credentials and returns the session token, or an empty string on any failure. Its get
 * helper sends a bearer token. The tests cover sign-in and sign-out, the product list and install
 * answers, a paced chunk download, and escaping on the authorize page.
 */
#include "tools/devserver/devserver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/fs.h"

namespace lt::devserver {
namespace {

class DevServerTest : public testing::Test {
protected:
    void SetUp() override {
        auto data = load_sample_data(LT_SAMPLE_DATA_DIR);
        ASSERT_TRUE(data.has_value()) << data.error().message;
        server_ = std::make_unique<DevServer>(std::move(*data));
        ASSERT_TRUE(server_->start().has_value());
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    }

    std::string login(const std::string& email, const std::string& password) {
        auto res = client_->Post(
            "/api/v1/auth/login",
            R"({"client":"launcher","email":")" + email + R"(","password":")" + password + R"("})",
            "application/json");
        // An empty token marks a failed login; callers assert on its size instead.
        if (!res || res->status != 200)
            return {};
        auto body = json::Value::parse(res->body);
        return string_member(*body, "sessionToken");
    }

    httplib::Result get(const std::string& path, const std::string& token) {
        return client_->Get(path.c_str(), {{"Authorization", "Bearer " + token}});
    }

    std::unique_ptr<DevServer> server_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(DevServerTest, BindsLoopbackOnly) {
    EXPECT_GT(server_->port(), 0);
    EXPECT_EQ(server_->url(), "http://127.0.0.1:" + std::to_string(server_->port()));
}

TEST_F(DevServerTest, PasswordSignInAndSignOut) {
    auto wrong = client_->Post("/api/v1/auth/login",
                               R"({"client":"launcher","email":"ada@example.com","password":"x"})",
                               "application/json");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(wrong->body, R"({"error":{"code":"invalid_credentials","message":"That e-mail and )"
                           R"(password don't match."}})");

    // The upper-case e-mail still signs in, so this also checks that e-mail matching ignores case.
    const std::string token = login("ADA@example.com", "tidepool");
    ASSERT_EQ(token.size(), 43u);
    auto me = get("/v1/me", token);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->body, R"({"user_id":"u-1001","email":"ada@example.com",)"
                        R"("display_name":"Ada","staff":false})");
    const std::string staff = login("staff@example.com", "undertow");
    auto staff_me = get("/v1/me", staff);
    ASSERT_TRUE(staff_me);
    EXPECT_EQ(staff_me->body, R"({"user_id":"u-1002","email":"staff@example.com",)"
                              R"("display_name":null,"staff":true})");

    auto out = client_->Post("/api/v1/auth/logout", {{"Authorization", "Bearer " + token}}, "",
                             "application/json");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 204);
    auto after = get("/v1/me", token);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 401);
    // A closed session answers 401 with its own message, a different shape from the login error
    // above.
    EXPECT_EQ(after->body, R"({"code":"unauthorized","message":"your session has ended"})");
}

TEST_F(DevServerTest, CatalogueOwnershipAndInstallAnswers) {
    const std::string ada = login("ada@example.com", "tidepool");

    auto products = get("/v1/products?platform=windows&arch=x86_64", ada);
    ASSERT_TRUE(products);
    auto list = json::Value::parse(products->body);
    ASSERT_TRUE(list.has_value());
    std::map<std::string, bool> owned;
    for (const auto& product : list->as_array())
        owned[string_member(product, "slug")] = product.find("owned")->as_bool();
    // Ada owns three of the four sample products. shoalmere is the unowned one, and its install is
    // refused with 403 below.
    EXPECT_EQ(
        owned,
        (std::map<std::string, bool>{
            {"brinefold", true}, {"kelpline", true}, {"shoalmere", false}, {"tidewell", true}}));

    auto refused = get("/v1/products/shoalmere/install?platform=windows&channel=stable", ada);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);

    auto install = get("/v1/products/tidewell/install?platform=windows&channel=stable", ada);
    ASSERT_TRUE(install);
    EXPECT_EQ(install->status, 200);
    auto answer = json::Value::parse(install->body);
    ASSERT_TRUE(answer.has_value());
    const std::string chunks = string_member(*answer, "chunk_base_url");
    // chunk_base_url is built from the server's own url, so it carries the port chosen at start.
    EXPECT_EQ(chunks, server_->url() + "/chunks/");
    // The chunks of the answer's manifest are served where it says.
    const auto& files = answer->find("manifest")->find("files")->as_array();
    ASSERT_FALSE(files.empty());
    const std::string id = string_member(files[0].find("chunks")->as_array()[0], "id");
    auto chunk = client_->Get(("/chunks/" + id).c_str());
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->status, 200);
    EXPECT_FALSE(chunk->body.empty());

    auto missing = get("/v1/products/kelpline/install?platform=windows&channel=beta", ada);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // %2F decodes to '/', so this slug would climb out of the products folder, and the test
    // expects 404.
    auto escape = get("/v1/products/..%2F..%2Faccounts/install?channel=stable", ada);
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->status, 404);
}

// A paced chunk goes out in slices; the bytes must arrive whole and in order.
TEST(DevServerChunkRate, PacedChunkArrivesWhole) {
    namespace fs = std::filesystem;
    fs::path largest;
    // Picks the largest chunk so the body spans several 16 KiB slices. The assert below wants more
    // than 64 KiB, which is at least five slices.
    for (const auto& entry : fs::directory_iterator(fs::path(LT_SAMPLE_DATA_DIR) / "chunks"))
        if (largest.empty() || entry.file_size() > fs::file_size(largest))
            largest = entry.path();
    ASSERT_FALSE(largest.empty());
    auto expected = read_file(largest);
    ASSERT_TRUE(expected);
    ASSERT_GT(expected->size(), 64u * 1024) << "want a chunk of several slices";

    auto data = load_sample_data(LT_SAMPLE_DATA_DIR);
    ASSERT_TRUE(data.has_value());
    // 8 MiB a second forces the paced path yet stays fast; for example, a 100 KiB chunk takes
    // 102400/8388608, about 12 ms.
    DevServer server(std::move(*data), 8 * 1024 * 1024);
    ASSERT_TRUE(server.start().has_value());
    httplib::Client client("127.0.0.1", server.port());
    auto chunk = client.Get(("/chunks/" + largest.filename().string()).c_str());
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->status, 200);
    EXPECT_TRUE(chunk->body == *expected);
    // An id with no file behind it answers 404 on the paced path too.
    auto missing = client.Get(("/chunks/" + std::string(64, '0')).c_str());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(DevServerTest, AuthorizePageEscapesWhatItEchoes) {
    // %3Cscript%3E decodes to <script>, which may appear only escaped. State and challenge aren't
    // validated on GET, so these short values still get 200.
    auto page = client_->Get("/loomtide/authorize?state=s&challenge=c&device=%3Cscript%3E");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    EXPECT_NE(page->body.find("&lt;script&gt;"), std::string::npos);

    // The password and the 43-character challenge are right, but the five-character state fails
    // the 16-character minimum, so the POST gets 400.
    httplib::Params bad{{"state", "short"},
                        {"challenge", std::string(43, 'c')},
                        {"email", "ada@example.com"},
                        {"password", "tidepool"}};
    auto refused = client_->Post("/loomtide/authorize", bad);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
}

}  // namespace
}  // namespace lt::devserver
