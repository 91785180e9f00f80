/*
 * Tests validate_manifest's messages and the order in which its rules win, its duplicate check
 * over many files, the size sums and FileIndex lookup, and the two local-file readers. file and
 * chunk build entries with digest-text defaults, so each case changes only the field under test.
 * LocalFiles writes bytes into a temporary folder that lives as long as each test.
 */
#include "client/engine/manifest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "core/hash.h"
#include "tests/support/files.h"

namespace lt::engine {
namespace {

namespace fs = std::filesystem;
using model::ChunkRef;
using model::FileEntry;
using model::Manifest;

// 64 lower-case characters: the shape every hash and chunk id must have, as the upper-case,
// 63-character and 65-character cases below show by failing.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');

// executable is always false, and hash defaults to hash_a, so only the cases about hashes pass
// their own.
FileEntry file(std::string path, std::uint64_t size, std::vector<ChunkRef> chunks,
               std::string hash = hash_a) {
    return FileEntry{.path = std::move(path),
                     .size = size,
                     .hash = std::move(hash),
                     .executable = false,
                     .chunks = std::move(chunks)};
}

ChunkRef chunk(std::uint64_t offset, std::uint32_t size, std::string id = hash_b) {
    return ChunkRef{.id = std::move(id), .offset = offset, .size = size};
}

TEST(ValidateManifest, MessagesAndPrecedence) {
    // Exactly 4 MiB, the largest chunk size that passes.
    constexpr std::uint32_t mib4 = 4'194'304;
    struct Case {
        const char* what;
        Manifest manifest;
        std::optional<std::string> error;  // the display text, none when valid
    };
    // Each case is one validate_manifest call. Where order matters, a manifest holds two faults
    // and the earlier rule, or the earlier file, must be the one named.
    const Case cases[] = {
        {"empty file list", Manifest{1, {}}, std::nullopt},
        {"format before paths", Manifest{2, {file("..", 0, {})}},
         "invalid manifest: unsupported format 2"},
        {"format 0", Manifest{0, {}}, "invalid manifest: unsupported format 0"},
        {"unsafe path", Manifest{1, {file("..", 0, {})}}, "unsafe path in build: .."},
        {"unsafe path before a bad hash", Manifest{1, {file("a/", 0, {}, "x")}},
         "unsafe path in build: a/"},
        {"case-only duplicate names the second",
         Manifest{1, {file("Support/A.txt", 0, {}), file("Support/a.txt", 0, {})}},
         "invalid manifest: duplicate path Support/a.txt"},
        {"non-ASCII case duplicate",
         Manifest{1, {file("Support/\xC3\x84.txt", 0, {}), file("Support/\xC3\xA4.txt", 0, {})}},
         "invalid manifest: duplicate path Support/\xC3\xA4.txt"},
        {"dotted capital I lowers to i and a dot",
         Manifest{1, {file("Support/\xC4\xB0", 0, {}), file("Support/i\xCC\x87", 0, {})}},
         "invalid manifest: duplicate path Support/i\xCC\x87"},
        {"duplicate before its bad hash",
         Manifest{1, {file("VST3/a", 0, {}), file("VST3/a", 0, {}, "bad")}},
         "invalid manifest: duplicate path VST3/a"},
        {"upper-case hash", Manifest{1, {file("VST3/a", 0, {}, std::string(64, 'A'))}},
         "invalid manifest: bad hash for VST3/a"},
        {"63-character hash", Manifest{1, {file("VST3/a", 0, {}, std::string(63, 'a'))}},
         "invalid manifest: bad hash for VST3/a"},
        {"65-character hash", Manifest{1, {file("VST3/a", 0, {}, std::string(65, 'a'))}},
         "invalid manifest: bad hash for VST3/a"},
        {"bad hash before chunk layout", Manifest{1, {file("VST3/a", 5, {chunk(3, 5)}, "g")}},
         "invalid manifest: bad hash for VST3/a"},
        {"two chunks at the 4 MiB edge",
         Manifest{1, {file("VST3/a", mib4 + 10, {chunk(0, mib4), chunk(mib4, 10)})}}, std::nullopt},
        {"one byte not covered",
         Manifest{1, {file("VST3/a", mib4 + 11, {chunk(0, mib4), chunk(mib4, 10)})}},
         "invalid manifest: chunks don't cover VST3/a"},
        {"overlapping chunk",
         Manifest{1, {file("VST3/a", mib4 + 9, {chunk(0, mib4), chunk(mib4 - 1, 10)})}},
         "invalid manifest: bad chunk layout in VST3/a"},
        {"gap between chunks", Manifest{1, {file("VST3/a", 20, {chunk(0, 10), chunk(11, 9)})}},
         "invalid manifest: bad chunk layout in VST3/a"},
        {"first chunk not at 0", Manifest{1, {file("VST3/a", 10, {chunk(1, 10)})}},
         "invalid manifest: bad chunk layout in VST3/a"},
        {"chunk of 4 MiB + 1", Manifest{1, {file("VST3/a", mib4 + 1, {chunk(0, mib4 + 1)})}},
         "invalid manifest: bad chunk layout in VST3/a"},
        {"chunk of size 0", Manifest{1, {file("VST3/a", 0, {chunk(0, 0)})}},
         "invalid manifest: bad chunk layout in VST3/a"},
        {"upper-case chunk id",
         Manifest{1, {file("VST3/a", 1, {chunk(0, 1, std::string(64, 'B'))})}},
         "invalid manifest: bad chunk layout in VST3/a"},
        {"short chunk id", Manifest{1, {file("VST3/a", 1, {chunk(0, 1, "abc")})}},
         "invalid manifest: bad chunk layout in VST3/a"},
        {"data without chunks", Manifest{1, {file("VST3/a", 1, {})}},
         "invalid manifest: chunks don't cover VST3/a"},
        {"empty file without chunks", Manifest{1, {file("VST3/a", 0, {})}}, std::nullopt},
        {"same chunk twice, not under a target",
         Manifest{
             1, {file("elsewhere/x", 2, {chunk(0, 1), chunk(1, 1)}), file("b", 1, {chunk(0, 1)})}},
         std::nullopt},
        {"a file that is another file's folder, the folder listed first",
         Manifest{1, {file("Support/N/x/y", 0, {}), file("Support/N/x", 0, {})}},
         "invalid manifest: Support/N/x is both a file and the folder of Support/N/x/y"},
        {"a file that is a deeper file's folder, in another letter case",
         Manifest{1, {file("Support/N/X", 0, {}), file("support/n/x/y/z", 0, {})}},
         "invalid manifest: support/n/x is both a file and the folder of support/n/x/y/z"},
        {"a folder that is only a name's beginning",
         Manifest{1,
                  {file("Support/N/x", 0, {}), file("Support/N/xy/z", 0, {}),
                   file("Support/N/x.d/z", 0, {})}},
         std::nullopt},
        {"every other fault comes first",
         Manifest{1, {file("VST3/a", 0, {}), file("VST3/a/b", 1, {})}},
         "invalid manifest: chunks don't cover VST3/a/b"},
        {"first bad file wins",
         Manifest{1, {file("VST3/a", 0, {}), file("VST3/b", 1, {}), file("/c", 0, {})}},
         "invalid manifest: chunks don't cover VST3/b"},
    };
    // SCOPED_TRACE labels failures with the case's name; a case meant to be valid prints the
    // unexpected error's message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = validate_manifest(c.manifest);
        if (!c.error) {
            EXPECT_TRUE(result.has_value()) << result.error().message;
        } else {
            ASSERT_FALSE(result.has_value());
            // The whole Error is compared, so code and message must both match.
            EXPECT_EQ(result.error(), (Error{"bad_build", *c.error}));
        }
    }
    // The same result, compared directly as a Result against fail(...).
    EXPECT_EQ(validate_manifest(Manifest{1, {file("..", 0, {})}}),
              fail("bad_build", "unsafe path in build: .."));
}

// The duplicate check over a build of many files: every pair is compared, not only
// neighbours, and the first file whose folded path came before is named.
TEST(ValidateManifest, DuplicatesAmongManyFiles) {
    // 20,000 distinct names pass. The capitals appended next fold to the names at positions 7 and
    // 19999.
    Manifest many{1, {}};
    for (int i = 0; i < 20'000; ++i)
        many.files.push_back(file("Support/f" + std::to_string(i), 0, {}));
    EXPECT_TRUE(validate_manifest(many).has_value());
    // F7 is appended before F19999, so its duplicate is the first failing file and the one named.
    many.files.push_back(file("Support/F7", 0, {}));
    many.files.push_back(file("Support/F19999", 0, {}));
    EXPECT_EQ(validate_manifest(many), fail("bad_build",
                                            "invalid manifest: duplicate path "
                                            "Support/F7"));
}

TEST(ManifestHelpers, SumsAndLookup) {
    // This list is not validated: two entries share VST3/a exactly and one differs only in case,
    // and the helpers take them as they are. The sizes sum to 3 + 7 + 9 = 19.
    Manifest m{1,
               {file("VST3/a", 3, {chunk(0, 1), chunk(1, 2)}), file("VST3/A", 7, {}),
                file("VST3/a", 9, {})}};
    EXPECT_EQ(total_file_size(m.files), 19u);
    EXPECT_EQ(total_file_size({}), 0u);
    EXPECT_EQ(total_chunk_size(m.files[0].chunks), 3u);
    EXPECT_EQ(total_chunk_size({}), 0u);
    const FileIndex index(m.files);
    ASSERT_NE(index.find(m.files, "VST3/a"), nullptr);
    EXPECT_EQ(index.find(m.files, "VST3/a")->size, 3u);  // the first of equal paths
    EXPECT_EQ(index.find(m.files, "VST3/A")->size, 7u);  // no case folding
    EXPECT_EQ(index.find(m.files, "VST3/b"), nullptr);
    // The size sums must not wrap at 32 bits.
    EXPECT_EQ(total_file_size(std::vector<FileEntry>{file("a", 1ull << 33, {}), file("b", 1, {})}),
              (1ull << 33) + 1);
}

class LocalFiles : public ::testing::Test {
protected:
    // Writes the bytes in binary mode and returns the path. The temporary stream closes at the end
    // of the statement, before the path is used.
    fs::path write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }
    test_support::TempDir temp_;
    // A reference to temp_'s path, valid because temp_ is declared first and so is made first.
    const fs::path& dir_ = temp_.path();
};

TEST_F(LocalFiles, HashFileStreamsWholeFile) {
    // Crosses several 64 KiB blocks and ends inside one.
    std::string big;
    // 300,000 bytes are four full 64 KiB blocks (262,144) and 37,856 more, so the last read ends
    // mid-block. The expected digest comes from hashing the whole string in one call.
    for (int i = 0; i < 300'000; ++i) big += static_cast<char>(i * 7 % 251);
    // Fixed expected digests for an empty file and for abc, checked against the streamed result.
    EXPECT_EQ(hash_file(write("empty", "")),
              "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(hash_file(write("abc", "abc")),
              "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    EXPECT_EQ(hash_file(write("big", big)), blake3_hex(as_bytes(big)));
    auto missing = hash_file(dir_ / "missing");
    ASSERT_FALSE(missing);
    // A missing file keeps the system's message under the io code.
    EXPECT_EQ(missing.error(), (Error{"io", "No such file or directory"}));
    // A folder is refused as io too.
    auto folder = hash_file(dir_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, "io");
}

TEST_F(LocalFiles, ReadChunkFromFile) {
    const auto path = write("f", "0123456789");
    struct Case {
        std::uint64_t offset;
        std::uint32_t size;
        std::optional<std::string> bytes;
    };
    // Against the 10-byte file 0123456789, chunks that end by byte 10 read. {4,7} needs an
    // eleventh byte and {11,1} starts past the end, so both get a read of 0 and fail as io.
    const Case cases[] = {
        {0, 10, "0123456789"}, {4, 6, "456789"},      // the rest of the file
        {9, 1, "9"},           {4, 7, std::nullopt},  // one byte past the end
        {11, 1, std::nullopt},                        // offset past the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
        auto r = read_chunk_from_file(path, chunk(c.offset, c.size));
        if (c.bytes) {
            EXPECT_EQ(r, *c.bytes);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "io");
        }
    }
    EXPECT_EQ(read_chunk_from_file(dir_ / "missing", chunk(0, 1)).error().code, "io");
}

// What someone put in an install folder or the cache in place of a file is refused as an I/O
// error at once: a FIFO would hold a plain open for ever, waiting for a writer.
TEST_F(LocalFiles, ReadersRefuseWhatIsNotARegularFileWithoutWaiting) {
    // The link to the FIFO and a plain folder are tried too, each expected to fail the same way.
    test_support::Fifo fifo(dir_ / "fifo");
    fs::create_symlink(fifo.path(), dir_ / "link-to-fifo");
    fs::create_directories(dir_ / "folder");
    const std::pair<const char*, std::function<Result<std::string>(const fs::path&)>> readers[] = {
        {"hash_file", [](const fs::path& p) { return hash_file(p); }},
        {"read_chunk_from_file",
         [](const fs::path& p) { return read_chunk_from_file(p, chunk(0, 1)); }},
    };
    for (const auto& [name, read] : readers) {
        for (const char* planted : {"fifo", "link-to-fifo", "folder"}) {
            SCOPED_TRACE(testing::Message() << name << " on " << planted);
            // Each read runs on its own thread so the test thread can time it; a result not ready
            // within 5 seconds counts as waiting.
            auto result = std::async(std::launch::async, read, dir_ / planted);
            bool waited = false;
            while (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                waited = true;
                fifo.release();  // lets the stuck reader go, so the test fails instead of hanging
            }
            EXPECT_FALSE(waited) << "the reader waited on the FIFO";
            auto r = result.get();
            ASSERT_FALSE(r);
            // Every planted kind, the link to the FIFO included, must give this same io error
            // text.
            EXPECT_EQ(r.error(), (Error{"io", "not a regular file"}));
        }
    }
    // A link to a regular file is read as that file.
    fs::create_symlink(write("f", "0123"), dir_ / "link-to-file");
    // Both readers follow a link to a regular file: the digest equals that of its four bytes, and
    // the chunk at offset 1 of size 2 is 12.
    EXPECT_EQ(hash_file(dir_ / "link-to-file"), blake3_hex(as_bytes(std::string_view("0123"))));
    EXPECT_EQ(read_chunk_from_file(dir_ / "link-to-file", chunk(1, 2)), "12");
}

}  // namespace
}  // namespace lt::engine
