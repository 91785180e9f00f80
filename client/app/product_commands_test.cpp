#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/api/session.h"
#include "client/app/test_support.h"
#include "client/library/queue.h"
#include "client/library/update_check.h"
#include "tests/support/loopback_server.h"

namespace lt::app {
namespace {

using Calls = std::vector<std::string>;
using testing::CommandWorld;
namespace fs = std::filesystem;

// The launch and uninstall commands over a real library, before and after it is open, and the
// quit guard that reads its queue.
class ProductCommandsTest : public ::testing::Test {
protected:
    CommandWorld world_;
    test::FakeAppHost& app_ = world_.host.fake;
    library::Library& library_ = world_.library;
    QuitGuard& guard_ = world_.guard;
    library::testing::TempDir& dir_ = world_.dir;
};

TEST_F(ProductCommandsTest, AnswersUnavailableUntilTheLibraryIsOpen) {
    world_.services.library = nullptr;
    for (std::string command : {"launch_product", "uninstall_product"}) {
        EXPECT_EQ(world_.call(command, R"({"slug":"tidewell","skipUpdate":false})"),
                  R"(error {"code":"unavailable","message":"not available in this build"})")
            << command;
    }
}

TEST_F(ProductCommandsTest, AnswersAsJsonAndAnUninstallKeepsTheQuitGuardUp) {
    fs::path program = dir_.path() / "root" / "Applications" / "Tidewell" / "tidewell.sh";
    test_support::write_program(program, "#!/bin/sh\n");
    model::InstalledProduct record = library::testing::installed_record("tidewell", "Tidewell");
    record.launch_path = "Applications/Tidewell/tidewell.sh";
    ASSERT_TRUE(library_.installed().put("tidewell", record));

    EXPECT_EQ(world_.call("launch_product", R"({"slug":"tidewell","skipUpdate":true})"),
              R"(ok "started")");
    EXPECT_EQ(world_.call("uninstall_product", R"({"slug":"ghost"})"),
              R"(error {"code":"not_installed","message":"not installed"})");
    app_.take_calls();

    // While an uninstall runs there is no row, yet closing asks first.
    ASSERT_EQ(library::begin_uninstall(library_, "tidewell"), library::UninstallMark::marked);
    EXPECT_TRUE(guard_.refuse_close("main"));
    EXPECT_EQ(app_.take_calls(), (Calls{"show", R"(emit confirm-quit ["Tidewell"])"}));
    EXPECT_FALSE(library::end_uninstall(library_, "tidewell", library::UninstallEnd::kept));
    EXPECT_FALSE(guard_.refuse_close("main"));
}

// Every command that takes a slug checks it against the one product-id rule before it touches
// the library, the disk or the release server, also for a record an older launcher stored
// under a name the rule now refuses.
// Every command that takes a slug checks it against the one product-id rule before it touches
// the library, the disk or the release server, also for a record an older launcher stored
// under a name the rule now refuses.
TEST(ProductCommands, EveryCommandRefusesASlugThatIsNotAProductIdAndChangesNothing) {
    test_support::LocalServer server;
    int requests = 0;
    server.http().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.status = 404;
    });
    server.start();
    CommandWorld world(testing::Tasks::now, server.url());
    ASSERT_TRUE(api::store_credentials(
        world.credentials, model::Credentials{"token-1", {"u1", "ada@example.com", {}, "user"}}));
    library::testing::TempDir& dir_ = world.dir;
    library::Library& library_ = world.library;
    test::FakeAppHost& app_ = world.host.fake;

    fs::path program = dir_.path() / "root" / "Applications" / "Tidewell" / "tidewell.sh";
    test_support::write_program(program, "#!/bin/sh\n");
    model::InstalledProduct legacy = library::testing::installed_record("Tidewell", "Tidewell");
    legacy.launch_path = "Applications/Tidewell/tidewell.sh";
    ASSERT_TRUE(library_.installed().put("Tidewell", legacy));
    const std::string installed_before = library::testing::read_text(library_.installed().path());
    app_.take_calls();

    const std::vector<std::string> commands = {
        "install_product",      "verify_product",   "set_channel",     "set_targets",
        "set_desktop_shortcut", "reveal_product",   "open_store_page", "cancel_download",
        "launch_product",       "uninstall_product"};
    for (const std::string& slug :
         std::vector<std::string>{"../x", "Tidewell", "a/b", "", "a.b", std::string(41, 'a')}) {
        for (const std::string& command : commands) {
            SCOPED_TRACE(command + " " + slug);
            const std::string answer = world.call(
                command,
                R"({"slug":")" + slug +
                    R"(","channel":"beta","targets":["VST3"],"enabled":true,"skipUpdate":false})");
            EXPECT_EQ(answer, R"(error {"code":"bad_product","message":"invalid product id"})");
        }
    }
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(world.detections, 0);
    EXPECT_EQ(app_.take_calls(), Calls{});
    EXPECT_TRUE(library::testing::with_queue(library_, library::nothing_pending));
    EXPECT_TRUE(library_.prefs().all().empty());
    EXPECT_FALSE(fs::exists(library_.prefs().path()));
    EXPECT_EQ(library::testing::read_text(library_.installed().path()), installed_before);
}

// The catalogue's two refreshes (the products command and the update check) and sign-out,
// against a release server on 127.0.0.1 that can hold its product list back.
class CatalogueAndSignOut : public ::testing::Test {
protected:
    CatalogueAndSignOut() {
        model::Product tidewell;
        tidewell.slug = "tidewell";
        tidewell.name = "Tidewell";
        tidewell.owned = true;
        EXPECT_TRUE(model::serialize_product_list(list_, {tidewell}));
        server_.http().Get("/v1/products", [this](const httplib::Request&, httplib::Response& res) {
            ++lists_asked_;
            if (hold_)
                hold_();
            res.set_content(list_, "application/json");
        });
        server_.http().Post(
            "/api/v1/auth/logout",
            [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server_.start();
        world_.emplace(testing::Tasks::threads, server_.url());
        EXPECT_TRUE(api::store_credentials(
            world_->credentials,
            model::Credentials{"token-1", {"u1", "ada@example.com", {}, "user"}}));
        world_->after_forget = [this] {
            if (between_)
                between_();
        };
    }
    ~CatalogueAndSignOut() override { world_.reset(); }

    std::future<std::string> invoke(std::string_view name) { return world_->start(name); }
    std::size_t catalogue_size() { return library::catalogue_copy(world_->library).size(); }

    std::string list_;
    test_support::LocalServer server_;
    std::atomic<int> lists_asked_{0};
    std::function<void()> hold_;
    std::function<void()> between_;
    std::optional<CommandWorld> world_;
};

TEST_F(CatalogueAndSignOut, AListThatArrivesAfterASignOutIsNotKept) {
    std::promise<void> asked;
    std::promise<void> answer;
    std::shared_future<void> answer_now = answer.get_future().share();
    hold_ = [&] {
        asked.set_value();
        answer_now.wait();
    };
    auto products = invoke("products");
    asked.get_future().wait();
    EXPECT_EQ(invoke("logout").get(), "ok null");
    answer.set_value();

    EXPECT_EQ(products.get(), R"(error {"code":"unauthorized","message":"you're signed out"})");
    EXPECT_EQ(catalogue_size(), 0u) << "the previous account's catalogue came back";
}

// An update pass that starts once sign-out has emptied the catalogue finds no session left.
TEST_F(CatalogueAndSignOut, AnUpdatePassDuringSignOutFindsNoSession) {
    EXPECT_THAT(invoke("products").get(), ::testing::StartsWith("ok [{"));
    ASSERT_EQ(catalogue_size(), 1u);
    library::UpdateCheckServices services{
        {world_->host, world_->library, world_->api, world_->credentials}};
    std::optional<library::PassEnd> pass;
    between_ = [&] { pass = library::run_update_pass(services); };

    EXPECT_EQ(invoke("logout").get(), "ok null");
    EXPECT_EQ(pass, library::PassEnd::no_session);
    EXPECT_EQ(catalogue_size(), 0u);
    EXPECT_EQ(lists_asked_, 1);
}

}  // namespace
}  // namespace lt::app
