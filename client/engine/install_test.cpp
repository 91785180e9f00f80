/*
 * Checks install planning: decoding content keys, the disk space check and its messages, the
 * summary line, the build check's refusals and path rule, and which files to write, remove or
 * reuse chunks from, against files put in a temporary folder. Each test runs a table of cases
 * through one function and compares the result or error exactly, so a changed message text fails
 * here.
 */
#include "client/engine/install.h"

#include <gtest/gtest.h>

#include "client/engine/targets.h"
#include "helper/validate.h"
#include "tests/support/install_support.h"
#include "tests/support/path_rules.h"

namespace lt::engine {
namespace {

using T = model::InstallTarget;

using namespace testing_support;
using model::FileEntry;

// Every text that isn't the canonical padded Base64 of exactly 32 bytes gets the one same error,
// whatever the reason.
TEST(InstallPlanning, ContentKeyMustBeCanonicalBase64OfThirtyTwoBytes) {
    const std::string good = publish::key_to_base64(ContentKey{});
    std::string stray_bits = good;
    stray_bits[42] = 'B';  // the last character carries 4 unused bits
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {good, true},
        {good.substr(0, 43), false},             // padding left out
        {std::string(40, 'A') + "AA==", false},  // 31 bytes
        {std::string(44, 'A'), false},           // 33 bytes
        {stray_bits, false},
        {good.substr(0, 10) + "-" + good.substr(11), false},  // URL-safe alphabet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto key = decode_content_key(c.text);
        EXPECT_EQ(key.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(key.error(), (Error{"bad_build", "invalid content key"}));
        }
    }
}

// Each case's figures are written below "/data" (the product folder), "/apps" on the same
// disk, or "/vst3" and "/clap", which share a disk of their own; "/gone" can't be asked.
TEST(InstallPlanning, DiskFigure) {
    // figures are the folders and byte counts an install would write; data_disk is the free space
    // of the volume holding /data and /apps, and plugin_disk that of /vst3 and /clap.
    struct Case {
        std::vector<SpaceFigure> figures;
        std::uint64_t data_disk;
        std::uint64_t plugin_disk;
        std::optional<std::string> message;
    };
    constexpr std::uint64_t gb = 1'000'000'000, mb = 1'000'000, lots = 1'000'000 * gb;
    // First case: /data and /apps share volume 1, so 1 + 1 + 0.5 GB are needed against 2 GB free,
    // which is 0.5 GB short; with 2.5 GB free the same figures fit exactly. In the last case
    // volume 1 needs 1 GB with 0.5 free and volume 2 needs 1 GB with 0.7 free, so the message
    // names a folder of each and the sum, 0.8 GB.
    const Case cases[] = {
        {{{"/data", gb}, {"/apps", gb}, {"/data", gb / 2}},
         2 * gb,
         lots,
         "Not enough space in /data: needs 0.5 GB more"},
        {{{"/data", gb}, {"/apps", gb}, {"/data", gb / 2}}, 5 * gb / 2, lots, std::nullopt},
        {{{"/data", 3 * gb}, {"/apps", 3 * gb}},
         gb,
         lots,
         "Not enough space in /apps: needs 5.0 GB more"},
        {{{"/data", gb}}, gb, lots, std::nullopt},
        // Small shortfalls in MB, rounded up: a byte short is never "0.0".
        {{{"/data", 1}}, 0, lots, "Not enough space in /data: needs 0.1 MB more"},
        {{{"/data", 40 * mb}, {"/apps", 40 * mb}},
         70 * mb,
         lots,
         "Not enough space in /apps: needs 10.0 MB more"},
        {{{"/data", 99'999'999}}, 0, lots, "Not enough space in /data: needs 100.0 MB more"},
        {{{"/gone", lots}}, 0, 0, std::nullopt},  // the volume couldn't be asked
        // Plug-ins count on their own disk: they fit there, though not beside the download.
        {{{"/data", gb}, {"/vst3", gb}}, gb, gb, std::nullopt},
        {{{"/data", gb}, {"/vst3", gb}},
         lots,
         gb / 2,
         "Not enough space in /vst3: needs 0.5 GB more"},
        // Folders on one disk add up; the shortfalls of two disks too.
        {{{"/vst3", 600 * mb}, {"/clap", 600 * mb}},
         lots,
         gb,
         "Not enough space in /clap: needs 0.2 GB more"},
        {{{"/data", gb}, {"/vst3", gb}},
         gb / 2,
         7 * gb / 10,
         "Not enough space in /data and /vst3: needs 0.8 GB more"},
    };
    for (const auto& c : cases) {
        // Volume ids 1 and 2 tell the check which folders share a disk.
        const std::map<std::filesystem::path, platform::VolumeSpace> disks = {
            {"/data", {1, c.data_disk}},
            {"/apps", {1, c.data_disk}},
            {"/vst3", {2, c.plugin_disk}},
            {"/clap", {2, c.plugin_disk}},
        };
        // A folder missing from the map, such as /gone, gives no volume, and the check then lets
        // its figure pass.
        auto volumes = [&](const std::filesystem::path& folder) {
            auto found = disks.find(folder);
            return found == disks.end() ? std::nullopt : std::optional(found->second);
        };
        auto checked = check_disk_space(c.figures, volumes);
        if (c.message)
            EXPECT_EQ(checked.error(), (Error{"disk_full", *c.message}));
        else
            EXPECT_TRUE(checked);
    }
}

TEST(InstallPlanning, SummaryLine) {
    // The arguments are name, files to write, files to remove, chunks, bytes to download and bytes
    // needed in all; the cached or reused figure is 2,000,000 − 1,500,000 = 500 KB.
    EXPECT_EQ(install_summary_line("demo", 3, 1, 2, 1'500'000, 2'000'000),
              "demo: 3 files to write, 1 to remove; 2 chunks (1.5 MB) to download, 500 KB "
              "already cached or reused");
    EXPECT_EQ(install_summary_line("demo", 0, 0, 0, 0, 0),
              "demo: 0 files to write, 0 to remove; 0 chunks (0 B) to download, 0 B already "
              "cached or reused");
}

// A one-byte file that isn't executable, with a single one-byte chunk at offset 0; the default
// hash is well formed but matches no content.
FileEntry entry(std::string path, std::string hash = std::string(64, 'a')) {
    return FileEntry{std::move(path), 1, std::move(hash), false, {{std::string(64, 'c'), 0, 1}}};
}

// check_build alone refuses each of these builds, so none is fetched or written: a bad hash, a
// processor it can't run on, a path outside the known top folders, targets with no files, Audio
// Units on Windows, a file too large for the helper, or an unsafe launch path.
TEST(InstallPlanning, RefusalsComeBeforeAnythingIsDone) {
    InstallLocations override_root =
        make_install_locations(std::string("/tmp/lt-nowhere"), fail("x", "y"));
    // No override and eight system folders: the Windows locations that the Audio Units case needs.
    InstallLocations windows = make_install_locations(
        std::nullopt, platform::SystemFolders{"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h"});
    model::Install base;
    base.name = "Demo";
    base.manifest.format = 1;
    base.manifest.files = {entry("VST3/P.vst3/x")};
    // The hash is the BLAKE3 of the file's one byte and the only chunk's id equals it, so the
    // unedited build passes.
    base.manifest.files[0].hash = blake3_hex(as_bytes(std::string(1, 'x')));
    base.manifest.files[0].chunks[0].id = base.manifest.files[0].hash;

    struct Case {
        const char* name;
        void (*edit)(model::Install&);
        std::set<model::InstallTarget> targets;
        const InstallLocations* where;
        Error error;
    };
    const Case cases[] = {
        {"bad manifest",
         [](model::Install& a) { a.manifest.files[0].hash = "x"; },
         {T::vst3},
         &override_root,
         {"bad_build", "invalid manifest: bad hash for VST3/P.vst3/x"}},
        {"other processor",
         [](model::Install& a) { a.archs = {model::Arch::arm64}; },
         {T::vst3},
         &override_root,
         {"unsupported_arch",
          incompatible_reason(std::vector{model::Arch::arm64}, model::Platform::windows)}},
        {"no target",
         [](model::Install& a) {
             // Copies the valid file and moves the copy to Docs/, which is no install target.
             a.manifest.files.push_back(a.manifest.files[0]);
             a.manifest.files[1].path = "Docs/x";
         },
         {T::vst3},
         &override_root,
         {"bad_build", "Docs/x isn't under Applications/, VST3/, Components/, CLAP/ or Support/"}},
        {"nothing chosen",
         [](model::Install&) {},
         {T::clap},
         &override_root,
         {"nothing_selected", "Choose at least one format of Demo to install."}},
        {"only Audio Units on Windows",
         [](model::Install& a) { a.manifest.files[0].path = "Components/Q.component/c"; },
         {T::components},
         &windows,
         {"unsupported_target", "Audio Units only exist on macOS"}},
        {"a file larger than the helper places",
         [](model::Install& a) {
             // Chunks are added while their offset is at most helper::max_placed_size, so the last
             // one starts at or below the limit and the total passes it.
             FileEntry& file = a.manifest.files[0];
             file.chunks.clear();
             for (std::uint64_t at = 0; at <= helper::max_placed_size; at += max_chunk_size)
                 file.chunks.push_back({std::string(64, 'c'), at, max_chunk_size});
             file.size = file.chunks.size() * std::uint64_t{max_chunk_size};
         },
         {T::vst3},
         &override_root,
         {"bad_build", "VST3/P.vst3/x is too large"}},
        {"unsafe launch path",
         [](model::Install& a) { a.launch_path = "../x.exe"; },
         {T::vst3},
         &override_root,
         {"bad_build", "unsafe path in build: ../x.exe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model::Install answer = base;
        c.edit(answer);
        auto checked = check_build(answer, c.targets, *c.where);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.error);
    }
    EXPECT_TRUE(check_build(base, {T::vst3}, override_root));
}

// The launcher's side of the one path rule: a build whose path the helper would refuse is
// refused by the build check, before anything is fetched or written.
TEST(InstallPlanning, BuildCheckKeepsTheOnePathRule) {
    const InstallLocations where =
        make_install_locations(std::string("/tmp/lt-nowhere"), fail("x", "y"));
    // Each shared path rule case goes under CLAP/; the build check must refuse exactly the paths
    // is_safe_relative_path refuses, with the unsafe path error.
    for (const auto& c : test_support::path_rule_cases()) {
        SCOPED_TRACE(c.why);
        const std::string path = "CLAP/" + c.rest;
        model::Install answer;
        answer.name = "Demo";
        answer.manifest = {1, {entry(path, blake3_hex(as_bytes(std::string(1, 'x'))))}};
        auto checked = check_build(answer, {model::InstallTarget::clap}, where);
        EXPECT_EQ(is_safe_relative_path(path), c.ok);
        if (c.ok) {
            EXPECT_TRUE(checked) << checked.error().message;
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), (Error{"bad_build", "unsafe path in build: " + path}));
        }
    }
}

// Only VST3/a and VST3/b exist, each one byte matching its entry; VST3/gone is listed as installed
// but absent.
TEST(InstallPlanning, FileChangesAgainstWhatIsOnDisk) {
    char pattern[] = "/tmp/lt-changes-XXXXXX";
    fs::path root = ::mkdtemp(pattern);
    write_file(root / "VST3" / "a", "1");
    write_file(root / "VST3" / "b", "2");
    InstallLocations where = make_install_locations(root.string(), fail("x", "y"));
    // Size 1, hash 64 copies of one character, and each chunk's id 64 copies of another, at offset
    // 0 and one byte long.
    auto file = [](std::string path, char hash, std::vector<char> chunks, bool exec = false) {
        FileEntry e{std::move(path), 1, std::string(64, hash), exec, {}};
        for (char c : chunks) e.chunks.push_back({std::string(64, c), 0, 1});
        return e;
    };
    const std::vector<FileEntry> intact = {file("VST3/a", '1', {'1'}), file("VST3/b", '2', {'2'}),
                                           file("VST3/gone", '3', {'3'})};
    // Reduces a chunk list to the first character of each id, so "45" means chunks 4 and 5.
    auto ids = [](const std::vector<model::ChunkRef>& chunks) {
        std::string out;
        for (const auto& c : chunks) out += c.id[0];
        return out;
    };
    struct Case {
        const char* name;
        std::vector<FileEntry> targets;
        std::set<std::string> repair;
        std::vector<std::string> writes;
        std::string needed;
    };
    // First case: b's chunk 2 comes from installed b and new's chunk 1 from a, so only 4 and 5 are
    // needed, 5 just once. Repairing a makes it a write and drops it as a source, so 1 is needed
    // too. In the third case only a's flag changed, and its chunk still comes from disk.
    const Case cases[] = {
        {"changed and new files; chunks from installed files are reused",
         {file("VST3/a", '1', {'1'}), file("VST3/b", '9', {'2', '4'}),
          file("VST3/new", '8', {'1', '5', '5'})},
         {},
         {"VST3/b", "VST3/new"},
         "45"},
        {"a repaired file is rewritten and provides no chunk",
         {file("VST3/a", '1', {'1'}), file("VST3/b", '9', {'2', '4'}),
          file("VST3/new", '8', {'1', '5', '5'})},
         {"VST3/a"},
         {"VST3/a", "VST3/b", "VST3/new"},
         "145"},
        {"a changed executable flag rewrites the file",
         {file("VST3/a", '1', {'1'}, true), file("VST3/b", '2', {'2'})},
         {},
         {"VST3/a"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto planned = plan_file_changes(c.targets, intact, c.repair, where);
        ASSERT_TRUE(planned) << planned.error().message;
        const FileChanges& changes = *planned;
        EXPECT_EQ(changes.writes, c.writes);
        EXPECT_EQ(ids(changes.needed), c.needed);
        EXPECT_EQ(changes.removes, std::vector<std::string>{"VST3/gone"});
        EXPECT_FALSE(changes.present.contains("VST3/gone"));  // not on disk
    }

    // A chunk that several installed files hold is read from the first of them on disk.
    const std::vector<FileEntry> sharing = {
        file("VST3/gone", '3', {'7'}), file("VST3/a", '1', {'1', '7'}), file("VST3/b", '2', {'7'})};
    const std::vector<FileEntry> wants_7 = {file("VST3/new", '8', {'7'})};
    // With no repair, chunk 7 comes from VST3/a, the first listed holder on disk; once a is
    // repaired it comes from VST3/b.
    for (const auto& [repair, from] :
         {std::pair<std::set<std::string>, std::string>{{}, "VST3/a"}, {{"VST3/a"}, "VST3/b"}}) {
        SCOPED_TRACE(from);
        auto reused = plan_file_changes(wants_7, sharing, repair, where);
        ASSERT_TRUE(reused);
        const std::optional<ReuseSource> source = reused->reuse.find(std::string(64, '7'));
        ASSERT_TRUE(source);
        EXPECT_EQ(source->file->path, from);
        EXPECT_EQ(source->chunk, &source->file->chunks.back());
        EXPECT_TRUE(reused->needed.empty());
    }

    // A folder whose length happens to be the entry's size is not the installed file.
    fs::create_directories(root / "VST3" / "dir");
    FileEntry folder = file("VST3/dir", '6', {'6'});
    struct stat st {};
    ASSERT_EQ(::stat((root / "VST3/dir").c_str(), &st), 0);
    // The folder's own st_size becomes the entry's size, so only the file type tells it apart.
    folder.size = static_cast<std::uint64_t>(st.st_size);
    const std::vector<FileEntry> folder_list{folder};
    auto planned = plan_file_changes(folder_list, folder_list, {}, where);
    ASSERT_TRUE(planned);
    const FileChanges& over_folder = *planned;
    EXPECT_FALSE(over_folder.present.contains("VST3/dir"));
    EXPECT_EQ(over_folder.writes, std::vector<std::string>{"VST3/dir"});
    fs::remove_all(root);
}

}  // namespace
}  // namespace lt::engine
