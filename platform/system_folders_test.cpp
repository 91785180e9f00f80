/*
 * Points HOME and the XDG variables at a temporary folder, then checks the fixed machine folders,
 * the XDG fallbacks and the desktop read from user-dirs.dirs. EnvFixture records each variable's
 * value before a test first changes it and restores every one in TearDown, so no test leaks its
 * environment into the next.
 */
#include "platform/system_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <optional>

#include "tests/support/files.h"

namespace lt::platform {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back afterwards.
class EnvFixture : public testing::Test {
protected:
    void set(const char* name, const char* value) {
        // Only the first set of a name saves it, so repeated sets within one test still restore
        // the value from before the test.
        if (!saved_.contains(name)) {
            const char* old = getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    test_support::TempDir temp_dir_;
    // A reference into temp_dir_. It is declared after temp_dir_, so it is initialized once that
    // member exists.
    const fs::path& temp_ = temp_dir_.path();

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(EnvFixture, MachineFoldersAreFixedAndUserFoldersFollowXdg) {
    set("HOME", temp_.c_str());
    set("XDG_DATA_HOME", nullptr);
    set("XDG_CONFIG_HOME", nullptr);
    auto folders = system_folders();
    ASSERT_TRUE(folders) << folders.error().message;
    EXPECT_EQ(folders->program_files, "/opt");
    EXPECT_EQ(folders->program_files_common, "/usr/local/lib");
    EXPECT_EQ(folders->program_data, "/var/lib");
    EXPECT_EQ(folders->common_programs, "/usr/local/share/applications");
    EXPECT_EQ(folders->local_app_data, temp_ / ".local/share");
    EXPECT_EQ(folders->programs, temp_ / ".local/share/applications");
    EXPECT_EQ(folders->desktop, temp_ / "Desktop");
    EXPECT_EQ(machine_registry_folder(*folders), "/var/lib/loomtide/registry/HKLM");
    EXPECT_EQ(user_registry_folder(*folders), temp_ / ".local/share/loomtide/registry/HKCU");

    // A relative XDG value is ignored, as the XDG rules say; an absolute one wins.
    set("XDG_DATA_HOME", "relative/data");
    // "relative/data" fails the absolute check and is ignored, so the fallback under HOME is used.
    EXPECT_EQ(known_folder_path(KnownFolder::local_app_data).value(), temp_ / ".local/share");
    set("XDG_DATA_HOME", (temp_ / "data").c_str());
    EXPECT_EQ(known_folder_path(KnownFolder::programs).value(), temp_ / "data/applications");
}

TEST_F(EnvFixture, DesktopComesFromUserDirs) {
    set("HOME", temp_.c_str());
    set("XDG_CONFIG_HOME", nullptr);
    fs::create_directories(temp_ / ".config");
    // The temporary stream truncates the file and closes at the end of the statement, so the text
    // is on disk before the lookup reads it.
    std::ofstream(temp_ / ".config/user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    EXPECT_EQ(known_folder_path(KnownFolder::desktop).value(), temp_ / "Schreibtisch");
    // Rewriting the file replaces the $HOME form, and an absolute value is returned unchanged.
    std::ofstream(temp_ / ".config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"/srv/desk\"\n";
    EXPECT_EQ(known_folder_path(KnownFolder::desktop).value(), "/srv/desk");
}

}  // namespace
}  // namespace lt::platform
