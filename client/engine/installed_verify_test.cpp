/*
 * Exercises the stat- and hash-based disk checks against a temporary install tree in which every
 * entry expects the six-byte content "plugin".
 */
#include "client/engine/installed_verify.h"

#include <gtest/gtest.h>

#include "tests/support/install_support.h"

namespace lt::engine {
namespace {

using namespace testing_support;

TEST(InstalledFiles, DiskChecks) {
    char pattern[] = "/tmp/lt-disk-XXXXXX";
    fs::path root = ::mkdtemp(pattern);
    InstallLocations where = make_install_locations(root.string(), fail("x", "y"));
    const std::string content = "plugin";
    write_file(root / "VST3/P.vst3/a", content);
    // Same length as the expected content but different bytes, so only the hash tells them apart.
    write_file(root / "VST3/P.vst3/same-size", "plugiX");
    fs::create_directories(root / "CLAP/folder.clap");
    auto entry = [&](std::string path) {
        return model::FileEntry{
            std::move(path), content.size(), blake3_hex(as_bytes(content)), false, {}};
    };
    struct Case {
        const char* path;
        bool intact, present;
    };
    const Case cases[] = {
        {"VST3/P.vst3/a", true, true},
        {"VST3/P.vst3/same-size", false, true},  // right size, other content
        {"CLAP/folder.clap", false, false},      // a folder where the file belongs
        {"Support/missing", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_is_intact(*install_path(where, c.path), entry(c.path)), c.intact);
        EXPECT_EQ(file_present_with_size(where, entry(c.path)), c.present);
    }
    // CLAP is listed before VST3. The folder counts as on disk here though it is not present with
    // its size, since any_file_on_disk and targets_on_disk accept anything at the path.
    std::vector<model::FileEntry> files = {entry("Support/missing"), entry("CLAP/folder.clap"),
                                           entry("VST3/P.vst3/a")};
    EXPECT_TRUE(any_file_on_disk(where, files));
    EXPECT_EQ(targets_on_disk(where, files),
              (std::vector<model::InstallTarget>{model::InstallTarget::vst3,
                                                 model::InstallTarget::clap}));
    EXPECT_FALSE(any_file_on_disk(where, std::vector{entry("Support/missing")}));
    EXPECT_TRUE(chunk_not_cached(root, {"nope", 0, 1}));
    // The cache folder here holds a file named a, so that chunk counts as cached.
    EXPECT_FALSE(chunk_not_cached(root / "VST3/P.vst3", {"a", 0, 1}));
    fs::remove_all(root);
}

}  // namespace
}  // namespace lt::engine
