#include "client/actions/launcher_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/logging/logger.h"
#include "core/fs.h"
#include "tests/support/fake_app_host.h"
#include "tests/support/files.h"

namespace lt::actions {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

// The process logger is global: the case without a log file runs first, in one test.
TEST(RevealLogFile, AnswersFromTheLogFileState) {
    test::FakeAppHost app;
    logging::init_logger();
    auto before = reveal_log_file(app);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), (Error{"no_log", "there's no log file yet"}));

    test_support::TempDir temp;
    const fs::path& dir = temp.path();
    ASSERT_TRUE(logging::init_log_file(dir));
    fs::path file = dir / "loomtide.log";

    ASSERT_TRUE(reveal_log_file(app));
    EXPECT_EQ(app.take_calls(), (Calls{"reveal " + file.string()}));

    app.reveal_error = "no file manager";
    auto failed = reveal_log_file(app);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (Error{"io", "no file manager"}));
    app.take_calls();

    // The file went away under the open handle (a rotation whose reopen failed).
    auto log_text = lt::read_file(file).value_or("");
    fs::remove(file);
    auto gone = reveal_log_file(app);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "no_log");
    EXPECT_TRUE(app.take_calls().empty());

    EXPECT_NE(log_text.find("  WARN ui: show log file failed: io: no file manager\n"),
              std::string::npos)
        << log_text;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace lt::actions
