#include "helper/loomtide_folders.h"

#include <gtest/gtest.h>

#include "helper/test_support.h"

namespace lt::helper {
namespace {

using namespace testing_support;

// Loomtide installed in a folder of ProgramFiles ("Loomtide") and the helper's context over
// temporary system folders. The program test runs the real helper from such a folder; these
// are the places it reaches by other ways.
class LoomtideFolders : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(installed_);
        write_text(installed_ / "loomtide-helper", "helper");
        write_text(installed_ / "loomtide", "launcher");
        fs::create_directories(data_ / "helper");
        context_ = allowed_roots(folders_, installed_ / "loomtide");
        context_.loomtide_folders = loomtide_folders_of(installed_ / "loomtide-helper");
    }

    std::string run(const Op& op) {
        Report report = execute_plan(Plan{1, {op}}, context_, OwnerCheck::off);
        return report.ok ? "" : report.error.value_or("?");
    }
    op::Place placed(InstallTarget root, std::string path) {
        return staged_place(data_ / "staging", root, std::move(path), "x");
    }

    TempDir dir_;
    platform::SystemFolders folders_ = folders_below(dir_.path());
    fs::path installed_ = folders_.program_files / "Loomtide";
    fs::path data_ = dir_.path() / "data";
    ApplyContext context_;
};

TEST_F(LoomtideFolders, RefusedHoweverTheyAreReached) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root's folders are looked into";
    // Another installation, or a launcher whose helper is a link to this one: a launcher there
    // starts a loomtide-helper.
    const fs::path other = dir_.path() / "Common" / "clap" / "Old Loomtide";
    fs::create_directories(other);
    fs::create_symlink(installed_ / "loomtide-helper", other / "loomtide-helper");
    // A system folder that is a link into Loomtide's own folder (a link the executor follows:
    // it is above the install folder).
    fs::create_directories(installed_ / "data");
    fs::create_symlink(installed_ / "data", folders_.program_data);
    const std::string never =
        ", where Loomtide itself is installed; the installer helper never changes anything there";
    struct Case {
        std::string what;
        Op op;
        std::string error;
    };
    const Case cases[] = {
        {"a folder with a helper in it", placed(InstallTarget::clap, "Old Loomtide/loomtide"),
         "CLAP/Old Loomtide/loomtide is in " + other.string() + never},
        {"below it", op::RemoveEmptyDirs{InstallTarget::clap, "Old Loomtide/lib/x"},
         "CLAP/Old Loomtide/lib/x is in " + other.string() + never},
        {"through a linked system folder", placed(InstallTarget::support, "Example/tool"),
         "Support/Example/tool is in " + installed_.string() + never},
        {"a folder beside them", placed(InstallTarget::clap, "Example.clap"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.op), c.error);
    }
    EXPECT_EQ(read_text(installed_ / "loomtide-helper"), "helper");
    EXPECT_FALSE(fs::exists(installed_ / "data" / "FernhollowSoundGuild"));
    EXPECT_FALSE(fs::exists(other / "loomtide"));
}

}  // namespace
}  // namespace lt::helper
