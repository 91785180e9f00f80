#include "client/app/command_bodies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/api/api_client.h"
#include "client/app/library_bodies.h"
#include "client/library/queue.h"
#include "client/library/test_support.h"
#include "platform/credentials.h"

namespace lt::app {
namespace {

using Calls = std::vector<std::string>;
namespace fs = std::filesystem;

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
        wire_product_bodies(bodies_, app_, client_, credentials_, [this] { return open_; });
    }

    library::testing::TempDir dir_;
    test::FakeAppHost app_;
    api::ApiClient client_ = api::build_api_client("http://127.0.0.1:9", "http://127.0.0.1:9");
    platform::MemoryCredentialStore credentials_;
    library::Library library_;
    library::Library* open_ = nullptr;
    Bodies bodies_;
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

    EXPECT_EQ(call(bodies_, Command::launch_product, "tidewell", true), R"("started")");
    auto missing = call(bodies_, Command::uninstall_product, "ghost");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (Error{"not_installed", "not installed"}));
    app_.take_calls();

    // While an uninstall runs there is no row, yet closing asks first.
    ASSERT_EQ(library::begin_uninstall(library_, "tidewell"), library::UninstallMark::marked);
    EXPECT_TRUE(guard_.refuse_close("main"));
    EXPECT_EQ(app_.take_calls(), (Calls{"show", R"(emit confirm-quit ["Tidewell"])"}));
    library::end_uninstall(library_, "tidewell");
    EXPECT_FALSE(guard_.refuse_close("main"));
}

}  // namespace
}  // namespace lt::app
