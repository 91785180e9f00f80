/*
 * Tests the library command bodies over a real library in a temporary folder with sandboxed
 * install locations. The bodies are called either straight from the table or through a Dispatcher
 * with a test DispatchContext. The tests check that an install queues a download row and shows it
 * through the host, and that the quit guard refuses closing while a job is queued and allows it
 * after a cancel. They also check that bad slugs are refused with no side effect, that front-end
 * JSON reaches each body, and that showing a file with no opener reachable answers an io error.
 */
#include "client/app/library_bodies.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/app/quit_guard.h"
#include "client/app/shell_commands.h"
#include "client/library/test_support.h"
#include "client/logging/logger.h"
#include "platform/opener.h"

namespace lt::app {
namespace {

using Calls = std::vector<std::string>;

// Only the slug is set, so any other argument a body reads keeps its default; indexing the table
// directly also skips the dispatcher's state check.
Result<std::string> call(const Bodies& bodies, Command command, std::string slug = {}) {
    CallArgs args;
    args.slug = std::move(slug);
    return bodies[static_cast<std::size_t>(command)](args);
}

// The library commands over a real library in a temporary data folder, and the quit guard that
// reads its queue.
class LibraryBodiesTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so dir_ exists before library_ uses its path, and
    // wiring runs in the body once every member is built; no detection starter is passed.
    LibraryBodiesTest()
        : library_(dir_.path() / "data",
                   library::testing::sandbox_locations(dir_.path() / "root")) {
        wire_library_bodies(bodies_, app_, [this]() -> library::Library& { return library_; });
    }

    library::testing::TempDir dir_;
    test::FakeAppHost app_;
    library::Library library_;
    Bodies bodies_;
    // jobs_ follows library_ because it keeps a reference to it, and guard_ follows jobs_ because
    // its getter hands out jobs_'s address.
    LibraryJobs jobs_{library_};
    QuitGuard guard_{app_, [this] { return &jobs_; }};
};

TEST_F(LibraryBodiesTest, InstallQueuesAndTheQuitGuardSeesIt) {
    // A fresh library serializes with empty lists and auto_update off, and with nothing queued the
    // guard lets the main window close.
    EXPECT_EQ(call(bodies_, Command::library_state),
              R"({"platform":"windows","installed":[],"downloads":[],"prefs":{},"detected":{},)"
              R"("settings":{"auto_update":false}})");
    EXPECT_FALSE(guard_.refuse_close("main"));

    // One install makes exactly one host call, the library snapshot whose downloads hold the
    // queued row.
    EXPECT_EQ(call(bodies_, Command::install_product, "tandrel"), "null");
    Calls calls = app_.take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(R"("downloads":[{"slug":"tandrel","name":"tandrel","phase":"queued")"),
              std::string::npos)
        << calls[0];
    // With a job queued the guard refuses, shows the window and emits confirm-quit with the job's
    // name.
    EXPECT_TRUE(guard_.refuse_close("main"));
    EXPECT_EQ(app_.take_calls(), (Calls{"show", R"(emit confirm-quit ["tandrel"])"}));

    // The cancel empties the queue, so closing is allowed again.
    EXPECT_EQ(call(bodies_, Command::cancel_download, "tandrel"), "null");
    EXPECT_FALSE(guard_.refuse_close("main"));
}

TEST_F(LibraryBodiesTest, InstallRefusesUnusableProductIds) {
    // Empty, nested, parent, backslashed and absolute ids are each refused with bad_product, and
    // nothing is emitted or queued.
    for (std::string slug : {"", "a/b", "..", "a\\b", "/abs"}) {
        auto refused = call(bodies_, Command::install_product, slug);
        ASSERT_FALSE(refused) << slug;
        EXPECT_EQ(refused.error(), (Error{"bad_product", "invalid product id"}));
    }
    EXPECT_TRUE(app_.take_calls().empty());
    EXPECT_TRUE(library_.jobs.with([](const library::JobQueue& q) { return q.queue.empty(); }));
}

// Each library command reaches its body with the arguments the front-end sends, and answers
// null or the body's error record.
TEST_F(LibraryBodiesTest, TheFrontEndsCallsReachTheLibraryCommands) {
    // has_state is true for every Arg, so no call is refused for missing state, and spawn runs
    // tasks inline, so the answer is set before invoke_handler returns.
    struct Context final : DispatchContext {
        bool has_state(Arg) const override { return true; }
        void spawn(std::function<void()> task) override { task(); }
    } context;
    Dispatcher dispatcher(context, bodies_);
    auto invoke = [&](std::string_view name, std::string args) {
        std::string answer;
        EXPECT_TRUE(dispatcher.invoke_handler(
            name, std::move(args),
            [&](bool ok, std::string json) { answer = (ok ? "ok " : "error ") + json; }));
        return answer;
    };
    // Only kelp is installed, so verify succeeds for kelp and answers not_installed for tandrel.
    ASSERT_TRUE(library_.installed.put("kelp", library::testing::installed_record("kelp", "Kelp")));

    EXPECT_EQ(invoke("set_channel", R"({"slug":"kelp","channel":"beta"})"), "ok null");
    EXPECT_EQ(invoke("set_targets", R"({"slug":"tandrel","targets":["CLAP","VST3"]})"), "ok null");
    EXPECT_EQ(invoke("set_desktop_shortcut", R"({"slug":"tandrel","enabled":true})"), "ok null");
    EXPECT_EQ(library_.prefs.get("kelp")->channel, model::Channel::beta);
    // Targets sent as CLAP then VST3 are stored as vst3 then clap, with no channel set and the
    // shortcut on.
    EXPECT_EQ(
        library_.prefs.get("tandrel"),
        (model::Prefs{std::nullopt,
                      std::vector{model::InstallTarget::vst3, model::InstallTarget::clap}, true}));
    EXPECT_EQ(invoke("set_auto_update", R"({"enabled":true})"), "ok null");
    EXPECT_EQ(library_.settings.get(), model::Settings{true});
    EXPECT_EQ(invoke("verify_product", R"({"slug":"kelp"})"), "ok null");
    EXPECT_EQ(invoke("verify_product", R"({"slug":"tandrel"})"),
              R"(error {"code":"not_installed","message":"not installed"})");
    // The answer reports kelp's installed files missing, and open_store_page finds no store page
    // for it.
    EXPECT_EQ(
        invoke("reveal_product", R"({"slug":"kelp"})"),
        R"(error {"code":"missing_files","message":"the installed files are missing; try Verify"})");
    EXPECT_EQ(invoke("open_store_page", R"({"slug":"kelp"})"),
              R"(error {"code":"not_found","message":"no store page for that product"})");
}

// The application as the launcher runs it where showing files is concerned: the system's
// opener. Everything else is recorded.
class SystemOpenerHost final : public AppHost {
public:
    // Everything is forwarded to a FakeAppHost except reveal_path, which goes to the platform's
    // opener, so showing a file really tries the system.
    void emit(std::string_view event, std::string payload) override {
        fake_.emit(event, std::move(payload));
    }
    bool post_to_main(std::function<void()> task) override {
        return fake_.post_to_main(std::move(task));
    }
    void spawn(std::function<void()> task) override { fake_.spawn(std::move(task)); }
    void show_main_window() override { fake_.show_main_window(); }
    Result<void> open_url(const std::string& url) override { return fake_.open_url(url); }
    Result<void> reveal_path(const std::filesystem::path& path) override {
        return platform::reveal_path(path);
    }
    Result<void> set_clipboard(std::string text) override {
        return fake_.set_clipboard(std::move(text));
    }
    void request_exit(int code) override { fake_.request_exit(code); }

private:
    test::FakeAppHost fake_;
};

// Sets environment variables for one test and puts back what was there.
class ScopedEnv {
public:
    // The old value, if any, is kept before setenv overwrites it (overwrite flag 1).
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was unset before the test is removed again rather than left empty.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Copies are deleted so that no two objects restore the same variable.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// With no file manager on the bus and nothing that opens folders, nothing is shown: the
// front-end hears so as an io error, also when the call comes in on the thread that runs the
// main loop, as every call from the page does. Both commands that show a file answer so.
TEST(Reveal, AnswersWhatBecameOfTheRequest) {
    library::testing::TempDir dir;
    // The session bus points at a socket that does not exist, and the XDG data folders point at
    // empty paths, so neither a file manager nor a folder opener can be found.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    ScopedEnv data_home("XDG_DATA_HOME", (dir.path() / "data-home").string());
    ScopedEnv data_dirs("XDG_DATA_DIRS", (dir.path() / "data-dirs").string());

    library::Library library(dir.path() / "data",
                             library::testing::sandbox_locations(dir.path() / "root"));
    // The folder is created so that reveal_product gets past the missing-files check and reaches
    // the opener.
    const std::filesystem::path folder = dir.path() / "root" / "Applications" / "Kelp";
    std::filesystem::create_directories(folder);
    model::InstalledProduct record = library::testing::installed_record("kelp", "Kelp");
    record.locations = {folder};
    ASSERT_TRUE(library.installed.put("kelp", record));
    // A log file is opened so that reveal_log_file has a file to show.
    logging::init_logger();
    ASSERT_TRUE(logging::init_log_file(dir.path() / "logs"));

    SystemOpenerHost app;
    QuitGuard guard{app, {}};
    links::PendingLink pending;
    Bodies bodies;
    wire_library_bodies(bodies, app, [&]() -> library::Library& { return library; });
    wire_shell_bodies(bodies, app, guard, pending);
    // Each task gets its own thread, so the bodies run off the test thread; the threads are joined
    // at the end.
    struct Pool final : DispatchContext {
        bool has_state(Arg) const override { return true; }
        void spawn(std::function<void()> task) override { workers.emplace_back(std::move(task)); }
        std::vector<std::thread> workers;
    } pool;
    Dispatcher dispatcher(pool, bodies);

    for (const auto& [command, args] :
         {std::pair{"reveal_product", R"({"slug":"kelp"})"}, std::pair{"reveal_log_file", "{}"}}) {
        SCOPED_TRACE(command);
        // The test thread owns the default main context during each call, as the thread that runs
        // the main loop does, and releases it only after the answer has arrived.
        ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
        // The promise is shared so it stays alive while the callback sets it from a worker thread.
        auto answered = std::make_shared<std::promise<std::string>>();
        ASSERT_TRUE(dispatcher.invoke_handler(command, args, [answered](bool ok, std::string json) {
            answered->set_value((ok ? "ok " : "error ") + json);
        }));
        const std::string answer = answered->get_future().get();
        g_main_context_release(g_main_context_default());
        // Both commands answer with code io.
        EXPECT_TRUE(answer.starts_with(R"(error {"code":"io","message":")")) << answer;
    }
    // Joining lets no worker outlive the pool, the library or the environment it used.
    for (auto& worker : pool.workers) worker.join();
}

}  // namespace
}  // namespace lt::app
