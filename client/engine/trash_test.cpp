/*
 * Exercises Trash in a real temporary folder: a discarded folder is gone at once, deleting in the
 * trash never follows links, and a new Trash deletes what an earlier one or a crash left. It also
 * checks that a file at the trash's place makes discard delete on the spot, and that a link there
 * is replaced by a real folder. make_cache plants a folder link and a file link leading to
 * "elsewhere", whose "keep" file must survive every case.
 */
#include "client/engine/trash.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"

namespace lt::engine {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

class TrashFolder : public ::testing::Test {
private:
    TempDir dir_;

protected:
    fs::path at(const std::string& path) const { return dir_.path() / path; }
    // trash_ lies under the same temporary folder as the caches, so the moves stay on one file
    // system; it is declared after dir_, so dir_ is made first.
    const fs::path trash_ = dir_.path() / "data" / "trash";

    // A product's cache: files, a folder, and links that lead out of it.
    fs::path make_cache(const std::string& product) {
        fs::path cache = at("data/products/" + product + "/cache");
        write_text(cache / "chunk-1", "sealed");
        write_text(cache / "sub" / "chunk-2", "sealed too");
        fs::create_directory_symlink(at("elsewhere"), cache / "folder-link");
        fs::create_symlink(at("elsewhere/keep"), cache / "file-link");
        return cache;
    }
};

TEST_F(TrashFolder, WhatIsDiscardedLeavesAtOnceAndIsDeletedWithoutFollowingLinks) {
    write_text(at("elsewhere/keep"), "not the product's");
    Trash trash(trash_);
    // Two folders of one name, as two products' caches are.
    for (const std::string product : {"one", "two"}) {
        fs::path cache = make_cache(product);
        ASSERT_TRUE(trash.discard(cache));
        EXPECT_FALSE(fs::exists(fs::symlink_status(cache))) << product;
    }
    trash.wait_until_emptied();
    EXPECT_TRUE(fs::is_empty(trash_));
    EXPECT_EQ(read_text(at("elsewhere/keep")), "not the product's");
    // Nothing there is nothing to do.
    EXPECT_TRUE(trash.discard(at("data/products/one/cache")));
}

TEST_F(TrashFolder, WhatAQuitOrACrashLeftIsDeletedAtTheNextStart) {
    fs::path staging = at("data/products/one/staging");
    // 2,000 files in 20 folders give the worker enough to be still deleting when the Trash is
    // destroyed.
    for (int i = 0; i < 2000; ++i)
        write_text(staging / std::to_string(i % 20) / std::to_string(i), "staged");
    {
        Trash quitting(trash_);
        ASSERT_TRUE(quitting.discard(staging));
    }  // quits at once, most likely with files left
    EXPECT_FALSE(fs::exists(staging));
    // This is written once `quitting` is gone; because asked_ starts at 1, `next` empties it
    // without any discard.
    write_text(trash_ / "left-by-a-crash" / "cache" / "chunk", "sealed");

    Trash next(trash_);
    next.wait_until_emptied();
    EXPECT_TRUE(fs::is_empty(trash_));
}

TEST_F(TrashFolder, WhatCantBeMovedIntoTheTrashIsDeletedOnTheSpot) {
    write_text(at("elsewhere/keep"), "not the product's");
    // A file at the trash's place makes create_directory fail, so discard falls back to
    // delete_now.
    write_text(trash_, "a file where the trash folder belongs");
    Trash trash(trash_);
    fs::path cache = make_cache("one");
    ASSERT_TRUE(trash.discard(cache));
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
    EXPECT_EQ(read_text(at("elsewhere/keep")), "not the product's");
}

TEST_F(TrashFolder, ALinkAtTheTrashsPlaceIsNeverFollowed) {
    write_text(at("elsewhere/keep"), "not the product's");
    fs::create_directories(trash_.parent_path());
    // drop_link_at removes this link before discard makes its own folder, so the deletion never
    // reaches "elsewhere".
    fs::create_directory_symlink(at("elsewhere"), trash_);
    Trash trash(trash_);
    fs::path cache = make_cache("one");
    ASSERT_TRUE(trash.discard(cache));
    trash.wait_until_emptied();
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
    EXPECT_EQ(read_text(at("elsewhere/keep")), "not the product's");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(trash_)));  // a folder of its own now
}

}  // namespace
}  // namespace lt::engine
