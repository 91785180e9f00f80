#include <fmt/format.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/app/test_support.h"
#include "client/logging/logger.h"
#include "platform/opener.h"

namespace lt::app {
namespace {

using Calls = std::vector<std::string>;
using testing::arguments;
using testing::CommandWorld;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The library commands over a real library in a temporary data folder, and the quit guard that
// reads its queue.
class LibraryCommandsTest : public ::testing::Test {
protected:
    std::string call(std::string_view name, std::string args = "{}") {
        return world_.call(name, std::move(args));
    }

    CommandWorld world_;
    test::FakeAppHost& app_ = world_.host.fake;
    library::Library& library_ = world_.library;
    QuitGuard& guard_ = world_.guard;
};

TEST_F(LibraryCommandsTest, InstallQueuesAndTheQuitGuardSeesIt) {
    EXPECT_THAT(call("library_state"),
                StartsWith(R"(ok {"platform":"windows","installed":[],"downloads":[],"prefs":{},)"
                           R"("detected":{},"settings":{"auto_update":false},"install_folders":)"));
    EXPECT_FALSE(guard_.refuse_close("main"));

    EXPECT_EQ(call("install_product", R"({"slug":"tandrel"})"), "ok null");
    Calls calls = app_.take_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(R"("downloads":[{"slug":"tandrel","name":"tandrel","phase":"queued")"),
              std::string::npos)
        << calls[0];
    EXPECT_TRUE(guard_.refuse_close("main"));
    EXPECT_EQ(app_.take_calls(), (Calls{"show", R"(emit confirm-quit ["tandrel"])"}));

    EXPECT_EQ(call("cancel_download", R"({"slug":"tandrel"})"), "ok null");
    EXPECT_FALSE(guard_.refuse_close("main"));
}

// The main thread queues each install at once and never waits on the disk: the asks keep their
// order, and each is answered from the task pool once jobs.json holds it, with the library
// shown; a burst shares its writes.
TEST(LibraryCommandsBurst, InstallsQueueAtOnceAndAreAnsweredOnceOnDisk) {
    CommandWorld world(testing::Tasks::queued);
    const auto writes = [&] { return library::state_of(world.library).job_record_writes.load(); };
    const std::filesystem::path file = world.dir.path() / "data" / "jobs.json";
    std::vector<std::future<std::string>> answers;
    for (const char* slug : {"kelp", "tandrel", "abyss"})
        answers.push_back(world.start("install_product", fmt::format(R"({{"slug":"{}"}})", slug)));

    EXPECT_EQ(writes(), 0u);
    EXPECT_FALSE(std::filesystem::exists(file));
    // They wait for the disk on one task of the pool, not a thread each.
    EXPECT_EQ(world.host.fake.queued_tasks(), 1u);
    for (auto& answer : answers)
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(world.host.fake.take_calls().empty());  // no row shown before it is saved
    EXPECT_EQ(library::testing::with_queue(world.library,
                                           [](const library::JobQueue& q) {
                                               std::vector<std::string> slugs;
                                               for (const library::Job& j : q.queue)
                                                   slugs.push_back(j.slug);
                                               return slugs;
                                           }),
              (std::vector<std::string>{"kelp", "tandrel", "abyss"}));

    world.host.fake.run_all();
    for (auto& answer : answers) EXPECT_EQ(answer.get(), "ok null");
    EXPECT_EQ(writes(), 1u);
    std::vector<library::JobRecord> records =
        library::parse_job_records(library::testing::read_text(file))
            .value_or(std::vector<library::JobRecord>{});
    ASSERT_EQ(records.size(), 3u);
    // The burst shares one snapshot, and it shows every row.
    Calls shown = world.host.fake.take_calls();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_THAT(shown[0], StartsWith("emit library "));
    for (const char* slug : {"kelp", "tandrel", "abyss"})
        EXPECT_THAT(shown[0], HasSubstr(fmt::format(R"("slug":"{}")", slug)));
}

TEST_F(LibraryCommandsTest, InstallRefusesUnusableProductIds) {
    for (std::string slug : {"", "a/b", "..", "a\\b", "/abs"}) {
        EXPECT_EQ(call("install_product", R"({"slug":")" + slug + R"("})"),
                  R"(error {"code":"bad_product","message":"invalid product id"})")
            << slug;
    }
    EXPECT_TRUE(app_.take_calls().empty());
    EXPECT_TRUE(library::testing::with_queue(
        library_, [](const library::JobQueue& q) { return q.queue.empty(); }));
}

// Each library command reaches its body with the arguments the front-end sends, and answers
// null or the body's error record.
TEST_F(LibraryCommandsTest, TheFrontEndsCallsReachTheLibraryCommands) {
    auto invoke = [&](std::string_view name, std::string args) { return call(name, args); };
    ASSERT_TRUE(
        library_.installed().put("kelp", library::testing::installed_record("kelp", "Kelp")));

    EXPECT_EQ(invoke("set_channel", R"({"slug":"kelp","channel":"beta"})"), "ok null");
    EXPECT_EQ(invoke("set_targets", R"({"slug":"tandrel","targets":["CLAP","VST3"]})"), "ok null");
    EXPECT_EQ(invoke("set_desktop_shortcut", R"({"slug":"tandrel","enabled":true})"), "ok null");
    EXPECT_EQ(library_.prefs().get("kelp")->channel, model::Channel::beta);
    EXPECT_EQ(
        library_.prefs().get("tandrel"),
        (model::Prefs{std::nullopt,
                      std::vector{model::InstallTarget::vst3, model::InstallTarget::clap}, true}));
    EXPECT_EQ(invoke("set_auto_update", R"({"enabled":true})"), "ok null");
    EXPECT_EQ(library_.settings().get(), model::Settings{true});
    EXPECT_EQ(invoke("verify_product", R"({"slug":"kelp"})"), "ok null");
    EXPECT_EQ(invoke("verify_product", R"({"slug":"tandrel"})"),
              R"(error {"code":"not_installed","message":"not installed"})");
    EXPECT_EQ(
        invoke("reveal_product", R"({"slug":"kelp"})"),
        R"(error {"code":"missing_files","message":"the installed files are missing; try Verify"})");
    EXPECT_EQ(invoke("open_store_page", R"({"slug":"kelp"})"),
              R"(error {"code":"not_found","message":"no store page for that product"})");
}

// Sets environment variables for one test and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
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
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    ScopedEnv data_home("XDG_DATA_HOME", (dir.path() / "data-home").string());
    ScopedEnv data_dirs("XDG_DATA_DIRS", (dir.path() / "data-dirs").string());

    // The launcher's task pool and the system's opener.
    CommandWorld world(testing::Tasks::threads, "http://127.0.0.1:9", true);
    library::Library& library = world.library;
    const std::filesystem::path folder = world.dir.path() / "root" / "Applications" / "Kelp";
    std::filesystem::create_directories(folder);
    model::InstalledProduct record = library::testing::installed_record("kelp", "Kelp");
    record.locations = {folder};
    ASSERT_TRUE(library.installed().put("kelp", record));
    logging::init_logger();
    ASSERT_TRUE(logging::init_log_file(dir.path() / "logs"));

    for (const auto& [command, args] :
         {std::pair{"reveal_product", R"({"slug":"kelp"})"}, std::pair{"reveal_log_file", "{}"}}) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
        auto answered = std::make_shared<std::promise<std::string>>();
        ASSERT_TRUE(world.dispatcher.invoke_handler(
            command, arguments(args), [answered](bool ok, std::string json) {
                answered->set_value((ok ? "ok " : "error ") + json);
            }));
        const std::string answer = answered->get_future().get();
        g_main_context_release(g_main_context_default());
        EXPECT_TRUE(answer.starts_with(R"(error {"code":"io","message":")")) << answer;
    }
}

}  // namespace
}  // namespace lt::app
