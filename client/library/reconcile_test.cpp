#include "client/library/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/engine/stored_records.h"
#include "client/engine/uninstall_files.h"
#include "client/library/test_support.h"
#include "core/hash.h"

namespace lt::library {
namespace {

using namespace testing;

// A library over a data folder as a launcher left it, with its products'
// files on disk (below the install root) as the interrupted plans left them.
struct ProductRecords : ::testing::Test {
    ProductRecords() { fs::create_directories(data / "products"); }

    Library& open() {
        library = std::make_unique<Library>(data, sandbox_locations(dir.path() / "root"));
        return *library;
    }
    fs::path product(const std::string& slug) const { return data / "products" / slug; }
    fs::path on_disk(const std::string& build_path) const {
        return dir.path() / "root" / build_path;
    }

    // A one-file build whose file holds `content`.
    static model::Manifest build(const std::string& path, std::string_view content) {
        std::string hash = blake3_hex(as_bytes(content));
        auto size = static_cast<std::uint32_t>(content.size());
        return model::Manifest{1, {{path, size, hash, false, {{hash, 0, size}}}}};
    }
    void store(const std::string& slug, const model::Manifest& manifest) {
        fs::create_directories(product(slug));
        ASSERT_TRUE(engine::write_stored_manifest(product(slug), manifest));
    }
    void intend(const std::string& slug, const model::PendingChange& change) {
        ASSERT_TRUE(engine::write_pending(product(slug), change));
    }

    TempDir dir;
    fs::path data = dir.path() / "data";
    std::unique_ptr<Library> library;
};

TEST_F(ProductRecords, StartUpRecordsFinishedPlansAndKeepsTheOthersForTheirNextJob) {
    // An install that placed its file and died before its records.
    model::InstalledProduct done = installed_record("done", "Done");
    write_text(on_disk("VST3/done.vst3"), "v2");
    intend("done", {model::PendingAction::install,
                    build("VST3/done.vst3", "v2"),
                    std::nullopt,
                    done,
                    {},
                    std::nullopt,
                    {}});
    // One that died before its file was placed.
    write_text(on_disk("VST3/half.vst3"), "v1");
    store("half", build("VST3/half.vst3", "v1"));
    intend("half", {model::PendingAction::install,
                    build("VST3/half.vst3", "v2"),
                    std::nullopt,
                    installed_record("half", "Half"),
                    {},
                    std::nullopt,
                    {}});
    // An uninstall whose files were gone when it died, and one that stopped before.
    store("gone", build("CLAP/gone.clap", "x"));
    intend("gone", {model::PendingAction::uninstall,
                    {},
                    std::nullopt,
                    std::nullopt,
                    {"CLAP/gone.clap"},
                    std::nullopt,
                    {}});
    write_text(on_disk("CLAP/kept.clap"), "x");
    store("kept", build("CLAP/kept.clap", "x"));
    intend("kept", {model::PendingAction::uninstall,
                    {},
                    std::nullopt,
                    std::nullopt,
                    {"CLAP/kept.clap"},
                    std::nullopt,
                    {}});
    // A helper run whose launcher died kept its plan file.
    write_text(data / "helper" / "plan-0190a5d0-0000-7000-8000-000000000000.json", "{}");

    Library& lib = open();
    ASSERT_TRUE(lib.installed().put("gone", installed_record("gone", "Gone")));
    ASSERT_TRUE(lib.installed().put("kept", installed_record("kept", "Kept")));
    recover_after_restart(lib);

    EXPECT_EQ(lib.installed().get("done"), done);
    EXPECT_EQ(engine::read_stored_manifest(product("done")), build("VST3/done.vst3", "v2"));
    EXPECT_FALSE(engine::read_pending(product("done")));

    EXPECT_FALSE(lib.installed().get("half"));
    EXPECT_TRUE(engine::read_pending(product("half")));
    EXPECT_EQ(engine::read_stored_manifest(product("half")), build("VST3/half.vst3", "v1"));

    EXPECT_FALSE(lib.installed().get("gone"));
    EXPECT_FALSE(fs::exists(product("gone")));
    EXPECT_TRUE(lib.installed().get("kept"));
    EXPECT_TRUE(engine::read_pending(product("kept")));

    EXPECT_TRUE(fs::is_empty(data / "helper"));
    // installed.json says so too, not only memory.
    Library& again = open();
    EXPECT_EQ(again.installed().get("done"), done);
    EXPECT_FALSE(again.installed().get("gone"));
}

TEST_F(ProductRecords, TheFilesOfOtherProductsAreWhatTheirRecordsAndIntentsList) {
    store("reedbank", build("Support/Shared/common.bin", "v1"));
    intend("reedbank", {model::PendingAction::install,
                        build("Support/Shared/common.bin", "v2"),
                        std::nullopt,
                        std::nullopt,
                        {},
                        std::nullopt,
                        {}});
    store("sedge", build("VST3/sedge.vst3", "s"));
    store("stray", build("VST3/stray.vst3", "x"));  // a folder with no installed record
    // First installs that stopped after their intents: in no store yet, they claim what their
    // intents list, under the names they give; an uninstall's intent claims nothing.
    intend("marram", {model::PendingAction::install,
                      build("Support/Shared/reeds.bin", "m"),
                      std::nullopt,
                      installed_record("marram", "Marram"),
                      {},
                      std::nullopt,
                      {}});
    fs::create_directories(product("thatch"));
    intend("thatch", {model::PendingAction::uninstall,
                      build("VST3/thatch.vst3", "t"),
                      std::nullopt,
                      std::nullopt,
                      {"VST3/thatch.vst3"},
                      std::nullopt,
                      {}});
    Library& lib = open();
    ASSERT_TRUE(lib.installed().put("reedbank", installed_record("reedbank", "Reedbank")));
    ASSERT_TRUE(lib.installed().put("sedge", installed_record("sedge", "Sedge")));

    engine::ClaimedFiles claimed = claimed_by_others(lib, "sedge");
    ASSERT_EQ(claimed.size(), 2u);
    const engine::ClaimedFile& common = claimed[on_disk("Support/Shared/common.bin")];
    EXPECT_EQ(common.product, "Reedbank");
    EXPECT_THAT(common.hashes, ::testing::UnorderedElementsAre(blake3_hex(as_bytes("v1")),
                                                               blake3_hex(as_bytes("v2"))));
    const engine::ClaimedFile& reeds = claimed[on_disk("Support/Shared/reeds.bin")];
    EXPECT_EQ(reeds.product, "Marram");
    EXPECT_EQ(reeds.hashes, std::vector<std::string>{blake3_hex(as_bytes("m"))});
    EXPECT_TRUE(reeds.records.empty());  // no record to follow a move: none may move it
    EXPECT_EQ(claimed_by_others(lib, "reedbank").size(), 2u);  // sedge's and marram's
    EXPECT_EQ(claimed_by_others(lib, "marram").size(), 2u);    // reedbank's and sedge's
}

}  // namespace
}  // namespace lt::library
