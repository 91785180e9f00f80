/*
 * Exercises the wired command bodies end to end. It covers launch and uninstall over a real
 * temporary library before and after it is open, and the quit guard during an uninstall. It also
 * covers slug checking through the dispatcher for every command that takes a slug, and races
 * between a catalogue refresh, sign-out and the update pass against a local HTTP server.
 * ThreadedContext runs each dispatched task on a thread of its own so that a held request and a
 * logout can overlap.
 */
#include "client/app/command_bodies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "client/api/api_client.h"
#include "client/api/session.h"
#include "client/app/library_bodies.h"
#include "client/library/launch.h"
#include "client/library/queue.h"
#include "client/library/test_support.h"
#include "client/library/update_check.h"
#include "platform/credentials.h"
#include "tests/support/loopback_server.h"

namespace lt::app {
namespace {

using Calls = std::vector<std::string>;
namespace fs = std::filesystem;

// Calls a body directly, bypassing the dispatcher and its parsing of JSON arguments.
Result<std::string> call(const Bodies& bodies, Command command, std::string slug,
                         bool skip_update = false) {
    CallArgs args;
    args.slug = std::move(slug);
    args.skip_update = skip_update;
    return bodies[static_cast<std::size_t>(command)](args);
}

// The launch and uninstall bodies over a real library, before and after it is open, and the
// quit guard that reads its queue.
class ProductBodiesTest : public ::testing::Test {
protected:
    ProductBodiesTest()
        : library_(dir_.path() / "data",
                   library::testing::sandbox_locations(dir_.path() / "root")) {
        // The lambda reads open_ on every call, so a test switches the library on just by
        // assigning open_.
        wire_product_bodies(bodies_, app_, client_, credentials_, [this] { return open_; });
    }

    library::testing::TempDir dir_;
    test::FakeAppHost app_;
    api::ApiClient client_ = api::build_api_client("http://127.0.0.1:9", "http://127.0.0.1:9");
    platform::MemoryCredentialStore credentials_;
    library::Library library_;
    library::Library* open_ = nullptr;
    Bodies bodies_;
    // Declared after library_ so it is built from an initialized library, because members
    // initialize in declaration order; the guard in turn reaches jobs_ through its callback.
    LibraryJobs jobs_{library_};
    QuitGuard guard_{app_, [this] { return &jobs_; }};
};

TEST_F(ProductBodiesTest, AnswersUnavailableUntilTheLibraryIsOpen) {
    for (Command command : {Command::launch_product, Command::uninstall_product}) {
        auto answer = call(bodies_, command, "tidewell");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), unavailable_error());
    }
}

TEST_F(ProductBodiesTest, AnswersAsJsonAndAnUninstallKeepsTheQuitGuardUp) {
    open_ = &library_;
    fs::path program = dir_.path() / "root" / "Applications" / "Tidewell" / "tidewell.sh";
    test_support::write_program(program, "#!/bin/sh\n");
    model::InstalledProduct record = library::testing::installed_record("tidewell", "Tidewell");
    record.launch_path = "Applications/Tidewell/tidewell.sh";
    ASSERT_TRUE(library_.installed.put("tidewell", record));

    // Launches with skip_update set; the outcome serializes as the JSON string "started".
    EXPECT_EQ(call(bodies_, Command::launch_product, "tidewell", true), R"("started")");
    auto missing = call(bodies_, Command::uninstall_product, "ghost");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (Error{"not_installed", "not installed"}));
    // Drains the fake host's recorded calls so the next check sees only what the guard does.
    app_.take_calls();

    // While an uninstall runs there is no row, yet closing asks first.
    ASSERT_EQ(library::begin_uninstall(library_, "tidewell"), library::UninstallMark::marked);
    // With the uninstall mark set, closing is refused and the host shows the window and emits
    // confirm-quit naming the product.
    EXPECT_TRUE(guard_.refuse_close("main"));
    EXPECT_EQ(app_.take_calls(), (Calls{"show", R"(emit confirm-quit ["Tidewell"])"}));
    EXPECT_FALSE(library::end_uninstall(library_, "tidewell", library::UninstallEnd::kept));
    // Once the uninstall has ended, the guard lets the window close.
    EXPECT_FALSE(guard_.refuse_close("main"));
}

// Every command that takes a slug checks it against the one product-id rule before it touches
// the library, the disk or the release server, also for a record an older launcher stored
// under a name the rule now refuses.
TEST_F(ProductBodiesTest, EveryCommandRefusesASlugThatIsNotAProductIdAndChangesNothing) {
    test_support::LocalServer server;
    int requests = 0;
    // Counts any request at all; the test expects none, so every refusal must happen before the
    // network.
    server.http().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.status = 404;
    });
    server.start();
    api::ApiClient client = api::build_api_client(server.url(), server.url());
    // A session is stored so that no refusal can come from being signed out.
    ASSERT_TRUE(api::store_credentials(
        credentials_, model::Credentials{"token-1", {"u1", "ada@example.com", {}, "user"}}));
    open_ = &library_;
    int detections = 0;
    Bodies bodies;
    wire_library_bodies(
        bodies, app_, [this]() -> library::Library& { return library_; }, [&] { ++detections; });
    wire_product_bodies(
        bodies, app_, client, credentials_, [this] { return open_; }, [&] { ++detections; });
    // Runs spawned tasks inline, so each answer is set before invoke_handler returns.
    struct Inline final : DispatchContext {
        bool has_state(Arg) const override { return true; }
        void spawn(std::function<void()> task) override { task(); }
    } context;
    Dispatcher dispatcher(context, bodies);

    fs::path program = dir_.path() / "root" / "Applications" / "Tidewell" / "tidewell.sh";
    test_support::write_program(program, "#!/bin/sh\n");
    // Stored under a capitalized key that the product-id rule refuses, to show the check applies
    // even to an existing record.
    model::InstalledProduct legacy = library::testing::installed_record("Tidewell", "Tidewell");
    legacy.launch_path = "Applications/Tidewell/tidewell.sh";
    ASSERT_TRUE(library_.installed.put("Tidewell", legacy));
    // Snapshot used at the end to prove no command rewrote the installed records file.
    const std::string installed_before = library::testing::read_text(library_.installed.path());
    app_.take_calls();

    // The other fields in the arguments below let every command's arguments parse, so only the
    // slug can cause the error.
    const std::vector<std::string> commands = {
        "install_product",      "verify_product",   "set_channel",     "set_targets",
        "set_desktop_shortcut", "reveal_product",   "open_store_page", "cancel_download",
        "launch_product",       "uninstall_product"};
    for (const std::string& slug :
         std::vector<std::string>{"../x", "Tidewell", "a/b", "", "a.b", std::string(41, 'a')}) {
        for (const std::string& command : commands) {
            SCOPED_TRACE(command + " " + slug);
            std::string answer;
            ASSERT_TRUE(dispatcher.invoke_handler(
                command,
                R"({"slug":")" + slug +
                    R"(","channel":"beta","targets":["VST3"],"enabled":true,"skipUpdate":false})",
                [&](bool ok, std::string json) { answer = (ok ? "ok " : "error ") + json; }));
            EXPECT_EQ(answer, R"(error {"code":"bad_product","message":"invalid product id"})");
        }
    }
    // Nothing reached the server, detection, the host, the job queue, the prefs file or the
    // installed records.
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(detections, 0);
    EXPECT_EQ(app_.take_calls(), Calls{});
    EXPECT_TRUE(library_.jobs.with(library::nothing_pending));
    EXPECT_TRUE(library_.prefs.all().empty());
    EXPECT_FALSE(fs::exists(library_.prefs.path()));
    EXPECT_EQ(library::testing::read_text(library_.installed.path()), installed_before);
}

// Runs each task command on a thread of its own, as the task pool would; joins them at the end.
class ThreadedContext final : public DispatchContext {
public:
    // Joining waits for every spawned task; context_ is declared after the bodies, the account
    // context, the library and the server, so its threads finish before those are destroyed.
    ~ThreadedContext() override {
        for (std::thread& t : threads_) t.join();
    }
    bool has_state(Arg) const override { return true; }
    void spawn(std::function<void()> task) override { threads_.emplace_back(std::move(task)); }

private:
    std::vector<std::thread> threads_;
};

// The catalogue's two refreshes (the products command and the update check) and sign-out,
// against a release server on 127.0.0.1 that can hold its product list back.
class CatalogueAndSignOut : public ::testing::Test {
protected:
    CatalogueAndSignOut()
        : library_(dir_.path() / "data",
                   library::testing::sandbox_locations(dir_.path() / "root")) {
        model::Product tidewell;
        tidewell.slug = "tidewell";
        tidewell.name = "Tidewell";
        tidewell.owned = true;
        EXPECT_TRUE(model::serialize_product_list(list_, {tidewell}));
        // hold_ lets a test stall the response after the request has been counted.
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
        client_ =
            std::make_unique<api::ApiClient>(api::build_api_client(server_.url(), server_.url()));
        EXPECT_TRUE(api::store_credentials(
            credentials_, model::Credentials{"token-1", {"u1", "ada@example.com", {}, "user"}}));
        account_ = std::make_unique<actions::AccountContext>(
            actions::AccountContext{*client_, credentials_, update_check_, sign_in_, [this] {
                                        library::forget_account(library_);
                                        if (between_)
                                            between_();
                                    }});
        wire_session_bodies(bodies_, *account_);
        wire_catalogue_body(bodies_, *client_, credentials_,
                            [this]() -> library::Library& { return library_; });
        // Emplaced last, once bodies_ has been filled.
        dispatcher_.emplace(context_, bodies_);
    }

    std::future<std::string> invoke(std::string_view name) {
        // The promise is shared because the callback runs on a task thread and may outlive this
        // call.
        auto answered = std::make_shared<std::promise<std::string>>();
        EXPECT_TRUE(dispatcher_->invoke_handler(name, "{}", [answered](bool ok, std::string json) {
            answered->set_value((ok ? "ok " : "error ") + json);
        }));
        return answered->get_future();
    }
    std::size_t catalogue_size() {
        return library_.catalog.with([](const auto& c) { return c.size(); });
    }

    library::testing::TempDir dir_;
    std::string list_;
    test_support::LocalServer server_;
    std::atomic<int> lists_asked_{0};
    std::function<void()> hold_;
    std::function<void()> between_;
    std::unique_ptr<api::ApiClient> client_;
    platform::MemoryCredentialStore credentials_;
    library::Library library_;
    test::FakeAppHost app_;
    Notify update_check_;
    api::BrowserSignIn sign_in_;
    std::unique_ptr<actions::AccountContext> account_;
    Bodies bodies_;
    ThreadedContext context_;
    std::optional<Dispatcher> dispatcher_;
};

TEST_F(CatalogueAndSignOut, AListThatArrivesAfterASignOutIsNotKept) {
    std::promise<void> asked;
    std::promise<void> answer;
    std::shared_future<void> answer_now = answer.get_future().share();
    // The server thread signals that it has the request, then waits until the test releases it.
    hold_ = [&] {
        asked.set_value();
        answer_now.wait();
    };
    auto products = invoke("products");
    // Logout is sent only after the products request has reached the server.
    asked.get_future().wait();
    EXPECT_EQ(invoke("logout").get(), "ok null");
    answer.set_value();

    // The late list is answered as signed out and is not written into the catalogue.
    EXPECT_EQ(products.get(), R"(error {"code":"unauthorized","message":"you're signed out"})");
    EXPECT_EQ(catalogue_size(), 0u) << "the previous account's catalogue came back";
}

// An update pass that starts once sign-out has emptied the catalogue finds no session left.
TEST_F(CatalogueAndSignOut, AnUpdatePassDuringSignOutFindsNoSession) {
    EXPECT_THAT(invoke("products").get(), ::testing::StartsWith("ok [{"));
    ASSERT_EQ(catalogue_size(), 1u);
    library::UpdateCheckServices services{app_, library_, *client_, credentials_};
    std::optional<library::PassEnd> pass;
    // The pass runs inside the sign-out hook, after the catalogue has been emptied.
    between_ = [&] { pass = library::run_update_pass(services); };

    EXPECT_EQ(invoke("logout").get(), "ok null");
    EXPECT_EQ(pass, library::PassEnd::no_session);
    EXPECT_EQ(catalogue_size(), 0u);
    // The only list request was the earlier products call; the pass asked for none.
    EXPECT_EQ(lists_asked_, 1);
}

}  // namespace
}  // namespace lt::app
