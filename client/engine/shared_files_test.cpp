#include "client/engine/shared_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/engine/pending.h"
#include "client/engine/stored_records.h"
#include "tests/support/files.h"

namespace lt::engine {
namespace {

namespace fs = std::filesystem;
using model::FileEntry;
using model::Manifest;

FileEntry listed(std::string path, std::string hash = std::string(64, 'a')) {
    FileEntry file;
    file.path = std::move(path);
    file.hash = std::move(hash);
    return file;
}

std::string text_of(const Manifest& manifest) {
    std::string text;
    model::serialize_manifest(text, manifest);
    return text;
}

// Another product's records are read a file entry at a time, and taken only as a manifest that
// passes every check a stored manifest passes: one that breaks a rule anywhere (at its last
// file, or only between files) claims nothing, the same records in another JSON form are read
// as they are, and a plan of the product under way still claims its files.
TEST(SharedFilesIndex, TakesOnlyRecordsThatCheck) {
    const test_support::TempDir dir;
    const InstallLocations where = make_install_locations(dir.path().string(), fail("x", "y"));
    const OtherProduct other{"Reedbank", dir.path() / "products" / "reedbank", where};
    // Enough files that the check's table of paths grows as they come.
    Manifest many{1, {}};
    for (int i = 0; i < 3000; ++i)
        many.files.push_back(listed("Support/Reeds/f" + std::to_string(i)));
    auto with = [&](const FileEntry& last) {
        Manifest more = many;
        more.files.push_back(last);
        return text_of(more);
    };
    const std::string compact = text_of(many);
    std::string spaced = compact;  // the compact form up to its end
    spaced.insert(spaced.size() - 2, " ");

    struct Case {
        const char* what;
        std::string text;
        bool taken;
    };
    const Case cases[] = {
        {"compact", compact, true},
        {"another form, read whole", spaced, true},
        {"a path met again in another letter case", with(listed("Support/Reeds/F7")), false},
        {"a file that is the folder of another", with(listed("Support/Reeds/f7/x")), false},
        {"a bad hash", with(listed("Support/Reeds/g", "g")), false},
        {"an unsafe path", with(listed("Support/../g")), false},
        {"another format", R"({"format":2,"files":[]})", false},
        {"torn", compact.substr(0, compact.size() / 2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::write_text(other.product_dir / manifest_file_name, c.text);
        const ClaimedFiles claimed = index_claimed_files({&other, 1});
        EXPECT_EQ(claimed.size(), c.taken ? many.files.size() : 0);
        if (!c.taken)
            continue;
        const ClaimedFile* last = find_claim(claimed, where, many.files.back().path);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->product, "Reedbank");
        EXPECT_EQ(last->hashes, std::vector<std::string>{many.files.back().hash});
        ASSERT_EQ(last->records.size(), 1u);  // read once, whatever the form
        ASSERT_NE(last->records[0].product_dir, nullptr);
        EXPECT_EQ(*last->records[0].product_dir, other.product_dir.native());
        EXPECT_EQ(last->records[0].path, many.files.back().path);
    }

    // Records that don't check beside a plan under way: the plan's files are claimed, with no
    // record to follow them.
    model::PendingChange plan;
    plan.manifest = Manifest{1, {listed("Support/Reeds/next", std::string(64, 'b'))}};
    ASSERT_TRUE(write_pending(other.product_dir, plan));
    const ClaimedFiles claimed = index_claimed_files({&other, 1});
    ASSERT_EQ(claimed.size(), 1u);
    const ClaimedFile& next = claimed.begin()->second;
    EXPECT_EQ(next.hashes, std::vector<std::string>{std::string(64, 'b')});
    EXPECT_TRUE(next.records.empty());
}

}  // namespace
}  // namespace lt::engine
