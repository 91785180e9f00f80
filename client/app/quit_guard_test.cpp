/*
 * Tests QuitGuard with a fake application host that records each call as a string, and a FakeJobs
 * list whose names the test sets directly. Each test sets the names, calls refuse_close,
 * refuse_exit or quit_app, then drains the host's recorded calls with take_calls to check what was
 * shown, emitted or exited.
 */
#include "client/app/quit_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "client/logging/logger.h"
#include "core/fs.h"
#include "tests/support/fake_app_host.h"
#include "tests/support/files.h"

namespace lt::app {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

class FakeJobs : public ActiveJobs {
public:
    std::vector<std::string> active_job_names() const override { return names; }
    std::vector<std::string> names;
};

class QuitGuardTest : public ::testing::Test {
protected:
    test::FakeAppHost app_;
    FakeJobs jobs_;
    // The lambda hands the guard the fixture's own jobs_, so changing jobs_.names between calls
    // changes what the guard sees next without rebuilding it.
    QuitGuard guard_{app_, [this] { return &jobs_; }};
};

TEST_F(QuitGuardTest, NothingBusyLetsEverythingClose) {
    EXPECT_FALSE(guard_.refuse_close("main"));
    EXPECT_FALSE(guard_.refuse_exit(false));
    EXPECT_TRUE(app_.take_calls().empty());

    // A null jobs function stands for having no library: the guard finds no names and refuses
    // nothing.
    QuitGuard without_library(app_, nullptr);
    EXPECT_FALSE(without_library.refuse_close("main"));
    EXPECT_FALSE(without_library.refuse_exit(false));
}

TEST_F(QuitGuardTest, BusyRefusesCloseAndExitAndAsksTheFrontEnd) {
    jobs_.names = {"Tandrel"};
    EXPECT_TRUE(guard_.refuse_close("main"));
    EXPECT_EQ(app_.take_calls(), (Calls{"show", R"(emit confirm-quit ["Tandrel"])"}));

    // The second name holds a quote and a backslash, so the expected payload checks that the names
    // are JSON-escaped.
    jobs_.names = {"Tandrel", "Say \"hi\"\\"};
    EXPECT_TRUE(guard_.refuse_exit(false));
    EXPECT_EQ(app_.take_calls(),
              (Calls{"show", R"(emit confirm-quit ["Tandrel","Say \"hi\"\\"])"}));

    // An exit that carries a code (quit_app's) and other windows are never held back.
    EXPECT_FALSE(guard_.refuse_exit(true));
    // Refused nothing because the label must equal "main" exactly, case included.
    EXPECT_FALSE(guard_.refuse_close("Main"));
    EXPECT_FALSE(guard_.refuse_close("settings"));
    EXPECT_TRUE(app_.take_calls().empty());
}

TEST_F(QuitGuardTest, QuitAppConfirmsForTheRestOfTheProcess) {
    jobs_.names = {"Tandrel"};
    // quit_app runs while a job is still listed; the confirmation it sets lasts, so the close and
    // exit after it go through and record no calls.
    guard_.quit_app();
    EXPECT_EQ(app_.take_calls(), (Calls{"exit 0"}));
    EXPECT_FALSE(guard_.refuse_close("main"));
    EXPECT_FALSE(guard_.refuse_exit(false));
    EXPECT_TRUE(app_.take_calls().empty());
}

}  // namespace
}  // namespace lt::app
