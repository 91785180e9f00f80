/*
 * Tests the front-end's catalogue refresh against the sample development server. Each test gets a
 * fresh server, a fresh API client, a library store in its own temporary directory and in-memory
 * credentials. Tests call sign_in first to store the sample account's session. They then check the
 * returned list, the library's catalogue, the server's recorded requests and the captured log
 * lines. The trickling test instead points a separate client at a local server that never finishes
 * its answer.
 */
#include "client/actions/product_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "client/actions/account.h"
#include "client/api/release.h"
#include "client/api/session.h"
#include "client/library/detection.h"
#include "core/log.h"
#include "tests/support/fake_app_host.h"
#include "tests/support/files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/sample_server.h"
#include "tools/devserver/devserver.h"

namespace lt::actions {
namespace {

using namespace std::chrono_literals;

using test_support::TempDir;

// The catalogue command against the development server with its sample accounts.
class CatalogueCommand : public testing::Test {
protected:
    // The server is started first because the client is built from its URL. The library store is
    // opened under the temporary directory, so each test starts from an untouched store.
    void SetUp() override {
        ASSERT_TRUE(test_support::start_sample_server(server_));
        client_ =
            std::make_unique<api::ApiClient>(api::build_api_client(server_->url(), server_->url()));
        library_ = library::open_library_store(
            dir_.path() / "data", engine::make_install_locations(dir_.path().string(), {}));
    }
    void TearDown() override {
        if (server_)  // SetUp may have failed before it existed
            server_->stop();
    }

    // Logs the sample account in through the account actions, which leaves its session in store_.
    // The wake notifier and pending browser sign-in live only for this call.
    void sign_in() {
        Notify wake;
        api::BrowserSignIn pending;
        AccountServices account{{*client_, store_, wake}, pending, [] {}, 2s};
        ASSERT_TRUE(login(account, "ada@example.com", "tidepool").has_value());
    }
    std::vector<std::string> catalogue_slugs() const {
        std::vector<std::string> out;
        for (const auto& p : library::catalogue_copy(*library_)) out.push_back(p.slug);
        return out;
    }
    // Counts recorded requests whose path contains /v1/products, so a test can show whether a
    // refresh reached the server at all.
    std::size_t product_requests() const {
        auto all = server_->state().requests();
        return std::count_if(all.begin(), all.end(), [](const std::string& r) {
            return r.find("/v1/products") != std::string::npos;
        });
    }

    TempDir dir_;
    std::unique_ptr<devserver::DevServer> server_;
    std::unique_ptr<api::ApiClient> client_;
    test_support::MemoryCredentialStore store_;
    std::unique_ptr<library::Library> library_;
    log::CapturingSink log_;
};

TEST_F(CatalogueCommand, TheServersListBecomesTheCatalogueInItsOrder) {
    sign_in();
    // Drops the sign-in's log lines so that only the refresh's own info line is counted below.
    log_.clear();
    auto products = refresh_products(*client_, store_, *library_);
    ASSERT_TRUE(products.has_value()) << products.error().message;
    ASSERT_FALSE(products->empty());

    // Compared with what the server sends for the same session, in the same order.
    auto direct = api::fetch_products(*client_, store_);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*products, *direct);
    std::vector<std::string> slugs;
    for (const auto& p : *products) slugs.push_back(p.slug);
    EXPECT_EQ(catalogue_slugs(), slugs);

    auto info = log_.lines(log::Level::info);
    // rfind at position 0 is a prefix check. With 3 products the single info line must start with
    // "client_lib::library: product list refreshed: 3 products, ".
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].rfind("client_lib::library: product list refreshed: " +
                                std::to_string(products->size()) + " products, ",
                            0),
              0u)
        << info[0];
}

TEST_F(CatalogueCommand, ARefreshLooksForOwnedProductsOnDisk) {
    sign_in();
    test::FakeAppHost host;
    // Constructed before the refresh and waited on until idle, so the detection run the refresh
    // starts has finished before the requests and the manifest file are checked.
    library::DetectionExecutor detection({host, *library_, *client_, store_});
    ASSERT_TRUE(refresh_products(*client_, store_, *library_).has_value());
    detection.wait_idle();

    auto all = server_->state().requests();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& r) {
        return r.ends_with("/install");
    })) << "the owned products' manifests were asked for";
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "detect-manifests.json"));
}

TEST_F(CatalogueCommand, AFailureLeavesTheCatalogueAsItWas) {
    sign_in();
    ASSERT_TRUE(refresh_products(*client_, store_, *library_).has_value());
    const auto before = catalogue_slugs();
    // Counted after a successful refresh, so the signed-out case can show that no further request
    // was sent.
    const auto requests = product_requests();

    // Signed out: no request, the error passed on, one warning.
    ASSERT_TRUE(api::delete_credentials(store_).has_value());
    log_.clear();
    auto signed_out = refresh_products(*client_, store_, *library_);
    ASSERT_FALSE(signed_out.has_value());
    EXPECT_EQ(signed_out.error().code, "unauthorized");
    EXPECT_EQ(signed_out.error().message, "you're signed out");
    EXPECT_EQ(product_requests(), requests);
    EXPECT_EQ(log_.lines(log::Level::warn),
              std::vector<std::string>{
                  "client_lib::ui: product list refresh failed: unauthorized: you're signed out"});
    EXPECT_EQ(catalogue_slugs(), before);

    // The server gone: a network error, the catalogue still kept.
    sign_in();
    server_->stop();
    auto offline = refresh_products(*client_, store_, *library_);
    ASSERT_FALSE(offline.has_value());
    EXPECT_EQ(offline.error().code, "network");
    EXPECT_EQ(catalogue_slugs(), before);
}

// A release server that answers the list a byte at a time, never finishing: the front-end's
// refresh ends within its time limit, as the background check's does.
TEST_F(CatalogueCommand, ATricklingServerCannotHoldTheRefresh) {
    sign_in();
    std::atomic<bool> done = false;  // outlives the server, whose threads read it
    test_support::LocalServer slow;
    // Each chunk is a single space after 50 ms, and the provider keeps going while done is false,
    // so the body never completes on its own.
    slow.http().Get("/v1/products", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(50ms);
            sink.write(" ", 1);
            return !done.load();
        });
    });
    slow.start();
    api::ApiClient trickled = api::build_api_client(slow.url(), slow.url());
    // Runs on its own thread with a 500 ms limit. The 30 s wait only separates a bounded refresh
    // from one that hangs.
    auto refreshing = std::async(
        std::launch::async, [&] { return refresh_products(trickled, store_, *library_, 500ms); });
    const bool ended = refreshing.wait_for(30s) == std::future_status::ready;
    // Set before the assertion so the provider stops streaming even when the test returns early on
    // failure.
    done = true;
    ASSERT_TRUE(ended) << "the refresh waited on the server";
    auto products = refreshing.get();
    ASSERT_FALSE(products.has_value());
    // A request cut off by the time limit is reported with the network code.
    EXPECT_EQ(products.error().code, "network");
}

}  // namespace
}  // namespace lt::actions
