#include "platform/elevated_start.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lt::platform {
namespace {

// A root launcher (one started from a "pkexec bash" shell, say) starts the helper itself. The
// shell's PKEXEC_UID must not reach the helper, which would take that user for the one who
// asked; the rest of the environment does.
TEST(SystemElevator, ADirectStartPassesNoPkexecUidOn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "starts directly only as root";
    ::setenv("PKEXEC_UID", "1000", 1);
    ::setenv("LT_ELEVATED_START_TEST", "kept", 1);
    auto started = system_elevator().start(
        {"/bin/sh", "-c", R"([ -z "${PKEXEC_UID+set}" ] && [ "$LT_ELEVATED_START_TEST" = kept ])"});
    ::unsetenv("PKEXEC_UID");
    ::unsetenv("LT_ELEVATED_START_TEST");
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_FALSE(started->prompts);
    int status = 0;
    ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace lt::platform
