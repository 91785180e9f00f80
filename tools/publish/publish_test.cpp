/*
 * Tests publish_build against a temporary input folder: the fixture writes files under in/, runs a
 * build with 1000-byte chunks into chunks/, and each test checks the manifest, the frames on disk
 * or the error returned. Other tests round-trip an install answer through parse_install, check the
 * Base64 key text, and run the command-line program as a child process to check its refusals.
 * Files are written by put before run is called, and a test that needs a different key changes
 * key_ before calling run again.
 */
#include "tools/publish/publish.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "client/engine/manifest.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/hex.h"
#include "core/uuid.h"
#include "tests/support/files.h"
#include "tests/support/path_rules.h"

namespace lt::publish {
namespace {

namespace fs = std::filesystem;

class PublishTest : public ::testing::Test {
protected:
    // The key bytes are 0, 1, 2, … so every test starts from the same key; a test gets another key
    // by changing a byte of key_.
    void SetUp() override {
        fs::create_directories(root_ / "in");
        for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(i);
    }

    // Paths are relative to in/, and missing parent folders are created. exec adds the owner's
    // execute bit so the manifest's executable flag can be checked.
    void put(const std::string& rel, const std::string& bytes, bool exec = false) {
        fs::create_directories((root_ / "in" / rel).parent_path());
        std::ofstream(root_ / "in" / rel, std::ios::binary) << bytes;
        if (exec)
            fs::permissions(root_ / "in" / rel, fs::perms::owner_exec, fs::perm_options::add);
    }
    // The default of 1000 bytes per chunk is small, so a few kilobytes of test data already span
    // several chunks; the zstd level is 3.
    Result<model::Manifest> run(std::uint32_t chunk_size = 1000) {
        return publish_build(BuildInput{root_ / "in", key_, chunk_size, 3}, root_ / "chunks");
    }

    test_support::TempDir temp_;
    // A reference into temp_; members are initialised in declaration order, so temp_ exists before
    // this binds to its path.
    const fs::path& root_ = temp_.path();
    // Left unset here and filled in SetUp.
    engine::ContentKey key_;
};

TEST_F(PublishTest, SealsFilesIntoChunksThatOpenBackToThem) {
    std::string big;
    // 2500 bytes cycling a..z cut into chunks of 1000, 1000 and 500. The second chunk starts at
    // 1000 % 26 = 12 ('m'), so all three contents differ.
    for (int i = 0; i < 2500; ++i) big += static_cast<char>('a' + i % 26);
    put("VST3/Tide.vst3/Contents/x86_64-win/Tide.vst3", big);
    put("Applications/Tide/Tide.exe", std::string(1000, 'x'), true);
    put("Applications/Tide/Copy.bin", std::string(1000, 'x'));  // same content, one chunk file
    put("Support/Tide/empty.txt", "");

    auto manifest = run();
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_TRUE(engine::validate_manifest(*manifest));
    ASSERT_EQ(manifest->files.size(), 4u);
    // Sorting by path gives Copy.bin, Tide.exe, Support/…/empty.txt, then VST3/…, which fixes the
    // indexes used below.
    EXPECT_EQ(manifest->files[0].path, "Applications/Tide/Copy.bin");  // ordered by path
    EXPECT_EQ(manifest->files[1].path, "Applications/Tide/Tide.exe");
    EXPECT_FALSE(manifest->files[0].executable);
    EXPECT_TRUE(manifest->files[1].executable);
    // Identical bytes give identical chunk lists, so the two files share one frame.
    EXPECT_EQ(manifest->files[0].chunks, manifest->files[1].chunks);
    EXPECT_TRUE(manifest->files[2].chunks.empty());   // the empty file
    EXPECT_EQ(manifest->files[3].chunks.size(), 3u);  // 1000 + 1000 + 500

    std::size_t frames = 0;
    for (const auto& entry : fs::directory_iterator(root_ / "chunks")) {
        EXPECT_TRUE(is_digest_text(entry.path().filename().string()));
        ++frames;
    }
    // One frame for the shared 1000 'x' chunk, none for the empty file and three for the 2500-byte
    // file: 4 in all.
    EXPECT_EQ(frames, 1u + 3u);

    for (const auto& file : manifest->files) {
        SCOPED_TRACE(file.path);
        std::string assembled;
        for (const auto& chunk : file.chunks) {
            // Each frame is stored under its chunk id as the file name.
            auto frame = read_file(root_ / "chunks" / chunk.id);
            ASSERT_TRUE(frame);
            // Opening needs the same key and chunk id the frame was sealed with, and gives back
            // the plain chunk bytes.
            auto plain = engine::open_sealed_chunk(key_, chunk.id, *frame);
            ASSERT_TRUE(plain);
            EXPECT_EQ(plain->size(), chunk.size);
            assembled += *plain;
        }
        EXPECT_EQ(assembled, *read_file(root_ / "in" / file.path));
        EXPECT_EQ(file.hash, engine::hash_file(root_ / "in" / file.path));
    }
}

// Target names are matched case-sensitively: "vst3" is refused where "VST3" is accepted in the
// test above.
TEST_F(PublishTest, RefusesWhatCannotBeInstalled) {
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string message;
    };
    const Case cases[] = {
        {"a file outside a target", [&] { put("Plugins/a.dll", "x"); },
         "Plugins/a.dll isn't inside an install target"},
        {"a file beside the targets", [&] { put("readme.txt", "x"); },
         "readme.txt isn't inside an install target"},
        {"a lower-case target", [&] { put("vst3/a.vst3", "x"); },
         "vst3/a.vst3 isn't inside an install target"},
        {"a symbolic link",
         [&] {
             put("Support/a", "x");
             // The link points at a real file beside it and is still refused.
             fs::create_symlink("a", root_ / "in" / "Support" / "b");
         },
         "symbolic links are not published: Support/b"},
        {"a name with a colon", [&] { put("Support/a:b", "x"); },
         "unsafe path in build: Support/a:b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // in/ is emptied before each case, so only that case's file is present.
        fs::remove_all(root_ / "in");
        fs::create_directories(root_ / "in");
        c.make();
        auto r = run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "bad_build");
        EXPECT_EQ(r.error().message, c.message);
    }
}

// The publish tool's side of the one path rule, for every path that can be a file here (a file
// system takes no empty, "." or ".." component, nor one over 255 bytes).
TEST_F(PublishTest, KeepsTheOnePathRule) {
    // Splits on '/' and refuses empty, ".", "..", or over-255-byte parts. For example, "a/b" gives
    // "a", then "b", and is accepted, while "a//b" gives an empty part and is refused.
    auto can_be_a_file = [](const std::string& path) {
        for (std::size_t start = 0;;) {
            std::size_t slash = path.find('/', start);
            // When no slash is left, slash - start is huge, so substr takes the rest of the path.
            std::string part = path.substr(start, slash - start);
            if (part.empty() || part == "." || part == ".." || part.size() > 255)
                return false;
            if (slash == std::string::npos)
                return true;
            start = slash + 1;
        }
    };
    // Each shared case is placed under the CLAP target. Accepted ones must come back with exactly
    // that path, and refused ones must give the unsafe-path error.
    for (const auto& c : test_support::path_rule_cases()) {
        if (!can_be_a_file(c.rest))
            continue;
        SCOPED_TRACE(c.why);
        fs::remove_all(root_ / "in");
        put("CLAP/" + c.rest, "x");
        auto r = run();
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().message;
            ASSERT_EQ(r->files.size(), 1u);
            EXPECT_EQ(r->files[0].path, "CLAP/" + c.rest);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), (Error{"bad_build", "unsafe path in build: CLAP/" + c.rest}));
        }
    }
}

// Releases share one chunk folder but not their keys: a frame already there that this build's
// key cannot open must not end up in its manifest.
TEST_F(PublishTest, ReusesOnlyFramesItsKeyOpens) {
    // 1500 's' bytes make two different chunks, 1000 and 500 bytes long.
    put("Support/shared.bin", std::string(1500, 's'));
    auto first = run();
    ASSERT_TRUE(first) << first.error().message;
    const auto frames_before = std::distance(fs::directory_iterator(root_ / "chunks"), {});

    // Same key and same content give the same chunk ids, so no new frame is written.
    auto again = run();  // the same key reuses every frame
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->files, first->files);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "chunks"), {}), frames_before);

    const engine::ContentKey old_key = key_;
    // Flipping one bit gives a different key. The content is unchanged, so the chunk ids are the
    // same and the stored frames cannot be opened with the new key.
    key_[0] ^= 1;
    auto other = run();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, "bad_build");
    // The error names the first chunk it meets, the first chunk of the only file.
    EXPECT_EQ(other.error().message, "chunk " + first->files[0].chunks[0].id +
                                         " is already in the store, sealed with another key or "
                                         "damaged");
    // The earlier release's frames are left as they were.
    for (const auto& chunk : first->files[0].chunks)
        EXPECT_TRUE(
            engine::open_sealed_chunk(old_key, chunk.id, *read_file(root_ / "chunks" / chunk.id)));
}

// The quotes in the name check that JSON escaping survives the round trip. "{{server}}" is kept as
// literal text in the chunk base URL.
TEST_F(PublishTest, InstallAnswerReadsBackAsWritten) {
    put("CLAP/Kelp.clap", std::string(2500, 'k'));
    auto manifest = run();
    ASSERT_TRUE(manifest);
    model::Install answer;
    answer.slug = "kelp";
    answer.name = "Kelp \"Line\"";
    answer.kind = model::Kind::plugin;
    answer.channel = model::Channel::beta;
    answer.build_id = *read_uuid_text("01890a5d-ac96-774b-bcce-b302099a8070");
    answer.version = "0.9.0";
    answer.manifest = *manifest;
    answer.depot_key = key_to_base64(key_);
    answer.chunk_base_url = "{{server}}/chunks/";
    answer.default_targets = {model::InstallTarget::clap};
    answer.archs = {model::Arch::x86_64};
    answer.windows = model::WindowsInstall{.app_dir = std::nullopt,
                                           .instdir = "CLAP/Kelp",
                                           .launch = std::nullopt,
                                           .shell_context = model::ShellContext::current,
                                           .shortcuts = {},
                                           .uninstall_entry = std::nullopt,
                                           .preserve = {"CLAP/Kelp/user/**"}};
    auto text = install_answer_json(answer);
    ASSERT_TRUE(text);
    auto back = model::parse_install(*text);
    ASSERT_TRUE(back) << back.error().message;
    // Every field, nested manifest and Windows section included, must read back equal.
    EXPECT_EQ(*back, answer);
    EXPECT_EQ(key_from_base64(back->depot_key), key_);
}

// 32 key bytes take ten full Base64 groups plus a last group of three digits and one '=', which
// gives 44 characters.
TEST(ContentKeyText, CanonicalBase64Only) {
    engine::ContentKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xF0 + i);
    const std::string text = key_to_base64(key);
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(key_from_base64(text), key);
    std::string noncanonical = text;
    // The last digit carries two bits beyond the 32 bytes, which must be zero.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Those three digits carry 18 bits for 16 bits of key. In the canonical text the digit's two
    // low bits are zero, so its index is a multiple of 4 and adding one stays inside the alphabet
    // while setting a spare bit.
    noncanonical[42] = alphabet[alphabet.find(text[42]) + 1];
    for (const std::string& bad :
         {std::string(""), text.substr(0, 43), text + "=", std::string(44, '='), noncanonical,
          std::string(43, 'A') + "A"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(key_from_base64(bad), std::nullopt);
    }
}

// The command line is read strictly: a value that is not all number, or an option the tool
// does not know, stops it before anything is written.
TEST(PublishCommandLine, RefusesMalformedOptionsWithTheUsage) {
    // Gives every required option, so each case below differs by one fault.
    const std::string base =
        " --slug tide --name Tide --version 1.0.0 --build-id 0190c6f5-7b10-7b3a-8d3e-6b1c5f0e2a41";
    struct Case {
        std::string args, message;
    };
    // 4294967297 is 2^32 + 1, one past what the 32-bit chunk size can hold.
    const Case cases[] = {
        {base + " --chunk-size 12x in out", "--chunk-size takes a number of bytes"},
        {base + " --chunk-size 4294967297 in out", "--chunk-size takes a number of bytes"},
        {base + " --chunk-size -1 in out", "--chunk-size takes a number of bytes"},
        {base + " --level three in out", "--level takes a whole number"},
        {base + " --colour red in out", "unknown option --colour"},
        {base + " in out --windows", "missing value for --windows"},
        {base + " in", "expected a folder and a data folder"},
        {" --name Tide in out", "missing --slug"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // 2>&1 merges stderr into the pipe, so the message and the usage text that follows it are
        // both read.
        std::FILE* pipe =
            ::popen((std::string(LT_PUBLISH_PROGRAM) + c.args + " 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[512];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        int status = ::pclose(pipe);
        // Exit code 2 is the usage failure; WIFEXITED also rules out a child killed by a signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_TRUE(out.starts_with("loomtide-publish: " + c.message + "\nusage: ")) << out;
    }
}

}  // namespace
}  // namespace lt::publish
