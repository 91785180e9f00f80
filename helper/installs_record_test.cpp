#include "helper/installs_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "core/unique_fd.h"
#include "helper/shell.h"
#include "helper/test_support.h"

namespace lt::helper {
namespace {

using namespace testing_support;

constexpr uid_t first = 61001, second = 61002;

// Two accounts' helper runs on one machine of temporary folders.
class TwoAccounts : public testing::Test {
protected:
    void SetUp() override {
        // Only records of root's count, and only root writes them.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the record of installs is root's";
        for (const fs::path& folder :
             {folders_.program_files, folders_.program_files_common, folders_.program_data})
            fs::create_directories(folder);
        write_text(dir_.path() / "bin/loomtide", "launcher");
        context_ = allowed_roots(folders_, dir_.path() / "bin/loomtide");
    }

    // A plan of `account`: its files placed with `content`, the shared menu entry and Apps &
    // features entry written.
    Report install(uid_t account, std::string_view content) {
        Plan plan;
        plan.ops.push_back(
            staged_place(staging_, InstallTarget::support, "Shared/Reeds.bin", content));
        plan.ops.push_back(staged_place(staging_, InstallTarget::vst3,
                                        "Reedbank.vst3/" + std::to_string(account), "own"));
        plan.ops.push_back(op::Shortcut{InstallScope::machine, LinkLocation::start_menu,
                                        std::nullopt, "Reedbank", InstallTarget::support,
                                        "Shared/Reeds.bin"});
        plan.ops.push_back(op::UninstallEntry{InstallScope::machine, "Fernhollow.Reedbank",
                                              "reedbank", "Reedbank", "Fernhollow", "1.0.0",
                                              InstallTarget::support, "Shared", std::nullopt, 1});
        return execute_plan_for_account(plan, context_, OwnerCheck::off, account);
    }

    Report uninstall(uid_t account) {
        Plan plan;
        plan.ops.push_back(op::Remove{InstallTarget::support, "Shared/Reeds.bin"});
        plan.ops.push_back(
            op::Remove{InstallTarget::vst3, "Reedbank.vst3/" + std::to_string(account)});
        plan.ops.push_back(op::RemoveShortcut{InstallScope::machine, LinkLocation::start_menu,
                                              std::nullopt, "Reedbank"});
        plan.ops.push_back(op::RemoveUninstallEntry{InstallScope::machine, "Fernhollow.Reedbank"});
        return execute_plan_for_account(plan, context_, OwnerCheck::off, account);
    }

    std::map<uid_t, AccountInstalls> records() const {
        return read_accounts(*context_.installs_folder);
    }
    fs::path reeds() const {
        return folders_.program_data / "FernhollowSoundGuild/Shared/Reeds.bin";
    }
    fs::path menu_entry() const { return folders_.common_programs / "Reedbank.desktop"; }
    fs::path shell_entry() const {
        return uninstall_entry_file(platform::machine_registry_folder(folders_),
                                    "Fernhollow.Reedbank");
    }

    TempDir dir_;
    platform::SystemFolders folders_ = folders_below(dir_.path());
    fs::path staging_ = dir_.path() / "staging";
    ApplyContext context_;
};

TEST_F(TwoAccounts, AnAccountsUninstallLeavesWhatAnotherAccountsInstallLists) {
    ASSERT_TRUE(install(first, "reeds").ok);
    ASSERT_TRUE(install(second, "reeds").ok);  // the same content: the accounts share the file
    EXPECT_EQ(records()[second].files.at(reeds().string()), blake3_hex(as_bytes("reeds")));

    Report gone = uninstall(second);
    ASSERT_TRUE(gone.ok) << gone.error.value_or("");
    // The second account's own plug-in went; what the first account lists stayed.
    EXPECT_FALSE(fs::exists(folders_.program_files_common / "vst3/Reedbank.vst3/61002"));
    EXPECT_EQ(read_text(reeds()), "reeds");
    EXPECT_TRUE(fs::exists(menu_entry()));
    EXPECT_TRUE(fs::exists(shell_entry()));
    EXPECT_EQ(records()[second], AccountInstalls{});
    EXPECT_EQ(records()[first].files.size(), 2u);
    EXPECT_EQ(records()[first].shell,
              (std::set<std::string>{"entry Fernhollow.Reedbank", "shortcut start_menu Reedbank"}));

    // The last account that lists them takes them away.
    ASSERT_TRUE(uninstall(first).ok);
    EXPECT_FALSE(fs::exists(reeds()));
    EXPECT_FALSE(fs::exists(menu_entry()));
    EXPECT_FALSE(fs::exists(shell_entry()));
    EXPECT_EQ(records()[first], AccountInstalls{});
}

TEST_F(TwoAccounts, NoAccountPutsOtherContentOverAnotherAccountsFile) {
    ASSERT_TRUE(install(first, "beta reeds").ok);
    Report refused = install(second, "stable reeds");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.value_or(""),
              "can't install Support/Shared/Reeds.bin: " + account_install_name(first) +
                  " has another file there.");
    // Refused before anything ran: the second account's own file isn't there either.
    EXPECT_EQ(read_text(reeds()), "beta reeds");
    EXPECT_FALSE(fs::exists(folders_.program_files_common / "vst3/Reedbank.vst3/61002"));
    EXPECT_FALSE(records().contains(second));

    // The account that lists the file alone may give it new content.
    EXPECT_TRUE(install(first, "stable reeds").ok);
    EXPECT_EQ(read_text(reeds()), "stable reeds");
    EXPECT_TRUE(install(second, "stable reeds").ok);
}

TEST_F(TwoAccounts, ARecordAnotherUserCouldHaveWrittenCountsForNothing) {
    ASSERT_TRUE(install(first, "reeds").ok);
    fs::path record = *context_.installs_folder / "61001.json";
    ASSERT_EQ(::chmod(record.c_str(), 0666), 0);
    EXPECT_FALSE(records().contains(first));
    ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
    ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(records().contains(first));
    // Nor does a folder anyone may write to.
    ASSERT_EQ(::chown(record.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(context_.installs_folder->c_str(), 0777), 0);
    EXPECT_TRUE(records().empty());
}

// A run that holds the record for long (a slow disk, or an account that slows its own run
// down) makes another account's run wait only so long: it then fails, having changed nothing.
TEST_F(TwoAccounts, AnotherRunsHoldOnTheRecordIsWaitedForWithinABound) {
    ASSERT_TRUE(install(first, "reeds").ok);
    UniqueFd held(::open((*context_.installs_folder / ".lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    context_.record_lock_wait = std::chrono::seconds(1);
    // Against a run that would never end: the hold is let go after a bound far beyond the
    // wait, which fails the test.
    auto run = std::async(std::launch::async, [&] { return install(second, "reeds"); });
    bool waited_forever = run.wait_for(std::chrono::seconds(60)) != std::future_status::ready;
    held.reset();
    Report refused = run.get();
    EXPECT_FALSE(waited_forever);
    EXPECT_EQ(refused.error.value_or(""),
              "another install or uninstall for all users of this computer has been under way "
              "for over 1 second; try again once it has finished");
    EXPECT_FALSE(fs::exists(folders_.program_files_common / "vst3/Reedbank.vst3/61002"));
    EXPECT_FALSE(records().contains(second));
    // Once it is let go, the run goes ahead.
    EXPECT_TRUE(install(second, "reeds").ok);
}

}  // namespace
}  // namespace lt::helper
