/*
 * Checks the manifest model's text forms: the object and array forms of ChunkRef, FileEntry and
 * Manifest with their exact error messages, the detect-manifests cache keyed by build id, the rule
 * that only white space may follow a stored manifest, and the block-at-a-time compact reader
 * against parse_manifest. Each case pairs a text with either an empty string, the text it is
 * written back as, or its error message. A change to a reader's wording or column counting
 * therefore shows here first.
 */
#include "client/model/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "client/model/test_support.h"

namespace lt::model {

namespace {

using testing::check_cases;

// Strings of a BLAKE3 hex digest's length, used as file hashes and chunk ids.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');

// Two files: the second is an empty file with no chunks, so a file with size 0 and an empty chunk
// list must read and write back unchanged.
TEST(ModelManifest, ObjectFormReadAndWrittenBack) {
    const std::string full =
        R"({"format":1,"files":[{"path":"VST3/P.vst3/a.dll","size":10,"hash":")" + hash_a +
        R"(","executable":true,"chunks":[{"id":")" + hash_b + R"(","offset":0,"size":6},{"id":")" +
        hash_b + R"(","offset":6,"size":4}]},{"path":"Support/empty","size":0,"hash":")" + hash_a +
        R"(","executable":false,"chunks":[]}]})";
    // In the array form, fields are taken by position, so [1] fails after its one element at
    // column 3. A type error points at the bad token's last column: in {"format":1.0 the number
    // ends at column 13.
    check_cases<Manifest>({
        {R"({"format":1,"files":[]})", ""},
        {full, ""},
        // Keys in any order, extra keys skipped, the written order fixed.
        {R"({"mode":[1,{"x":null}],"files":[],"format":1})", R"({"format":1,"files":[]})"},
        {R"([1,[]])", R"({"format":1,"files":[]})"},
        {R"([1])", "invalid length 1, expected struct Manifest with 2 elements at line 1 column 3"},
        {R"({"files":[]})", "missing field `format` at line 1 column 12"},
        {R"({"format":1,"files":[],"format":1})", "duplicate field `format` at line 1 column 31"},
        {R"({"format":1.0,"files":[]})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 13"},
        {R"({"format":1,"files":{}})",
         "invalid type: map, expected a sequence at line 1 column 20"},
        {"5", "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
        {R"([1,[],2])", "trailing characters at line 1 column 7"},
    });
}

TEST(ModelManifest, FileEntryAndChunkRef) {
    check_cases<FileEntry>({
        // A missing "executable" reads as false and is written back.
        {R"({"path":"Applications/x","size":0,"hash":"h","chunks":[]})",
         R"({"path":"Applications/x","size":0,"hash":"h","executable":false,"chunks":[]})"},
        {R"(["p",1,"h",true,[["c",0,1]]])",
         R"({"path":"p","size":1,"hash":"h","executable":true,"chunks":[{"id":"c","offset":0,"size":1}]})"},
        // Without "executable" the array still needs "chunks".
        {R"(["p",1,"h"])",
         "invalid length 4, expected struct FileEntry with 5 elements at line 1 column 11"},
        {R"({"path":"p","size":1,"hash":"h","executable":null,"chunks":[]})",
         "invalid type: null, expected a boolean at line 1 column 49"},
        {R"({"path":"p","size":"1","hash":"h","chunks":[]})",
         "invalid type: string \"1\", expected u64 at line 1 column 22"},
        {R"({"size":1,"chunks":[]})", "missing field `path` at line 1 column 22"},
        {R"({"path":"p","size":1,"chunks":[]})", "missing field `hash` at line 1 column 33"},
    });
    // The width limits differ: offset is 64-bit and takes 4294967296, while size is 32-bit, so
    // 4294967295 reads and 4294967296 fails. A negative offset is an invalid value, not an invalid
    // type.
    check_cases<ChunkRef>({
        {R"({"id":"c","offset":4294967296,"size":4294967295})", ""},
        {R"({"size":1,"offset":2,"id":"c","mode":"x"})", R"({"id":"c","offset":2,"size":1})"},
        {R"({"id":"c","offset":0,"size":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
        {R"({"id":"c","offset":-1,"size":1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {R"({"id":"c","id":"d","offset":0,"size":1})", "duplicate field `id` at line 1 column 14"},
        {R"(["c",0])",
         "invalid length 2, expected struct ChunkRef with 3 elements at line 1 column 7"},
    });
}

// Three keys name only two builds: an upper-case hyphenated id and a braced lower-case one spell
// the same UUID, and the third is 32 hex digits with no hyphens.
TEST(ModelManifest, CacheKeysAreBuildIds) {
    const std::string m1 = R"({"format":1,"files":[]})";
    const std::string m2 = R"({"format":2,"files":[]})";
    // The same id in two text forms lands on one entry; the later one wins.
    auto cache = parse_manifest_cache(R"({"0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B":)" + m1 +
                                      R"(, "{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}":)" + m2 +
                                      R"(,"00000000000000000000000000000001":)" + m1 + "}\n");
    ASSERT_TRUE(cache) << cache.error().message;
    // The two spellings of 0190a1b2-… merged into one entry.
    ASSERT_EQ(cache->size(), 2u);
    std::string out;
    testing::serialize_manifest_cache(out, *cache);
    // The map orders by Uuid, so the id ending in 1 comes first. Every key is written lower-case
    // and hyphenated, and the merged entry holds m2, the later manifest.
    EXPECT_EQ(out, R"({"00000000-0000-0000-0000-000000000001":)" + m1 +
                       R"(,"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b":)" + m2 + "}");

    out.clear();
    // An empty cache is still a whole object.
    testing::serialize_manifest_cache(out, {});
    EXPECT_EQ(out, "{}");

    struct Bad {
        std::string text, message;
    };
    // A key that is not a UUID fails the whole cache, not just its entry. Errors in a nested
    // manifest are placed in the whole text, here column 48.
    const Bad bad[] = {
        {R"({"not-a-uuid":)" + m1 + "}",
         "UUID parsing failed: invalid character: found `n` at 1 at line 1 column 13"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{} x", "trailing characters at line 1 column 4"},
        {R"({"00000000000000000000000000000001":{"format":1}})",
         "missing field `files` at line 1 column 48"},
    };
    // Each bad text is checked on its own, with the text in the failure trace.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        auto r = parse_manifest_cache(b.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, b.message);
    }
}

// The manifest text ends at column 23, so a second document starting at column 24 is refused,
// while CR, LF, space and tab after it are accepted.
TEST(ModelManifest, StoredManifestAllowsOnlyWhiteSpaceAfter) {
    EXPECT_TRUE(parse_manifest("{\"format\":1,\"files\":[]}\r\n \t"));
    auto r = parse_manifest(R"({"format":1,"files":[]}{})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "trailing characters at line 1 column 24");
}

// Read a block at a time, a manifest is what the whole text gives, whatever the blocks' size
// (a token or an escape split between two blocks); a text in another form is left to the whole
// text's reader.
TEST(ModelManifest, CompactTextReadInBlocksAsTheWholeTextReads) {
    // The entry's path holds escaped quotes, brackets, braces and an escaped backslash. Its
    // unknown "extra" key holds nested values with "}" and an escaped backslash inside strings. A
    // block reader therefore has to track strings and escapes, not just count brackets, and blocks
    // of 1 or 3 bytes split these tokens.
    const std::string entry = R"({"path":"VST3/a \"{[\\u00e9]}\" b.dll","size":10,"hash":")" +
                              hash_a + R"(","executable":true,"chunks":[{"id":")" + hash_b +
                              R"(","offset":0,"size":6},{"id":")" + hash_b +
                              R"(","offset":6,"size":4}],"extra":{"x":["}",{"y":"\\"}]}})";
    // Entries joined by a bare comma: the compact form the block reader takes.
    const std::string two = R"({"format":1,"files":[)" + entry + "," + entry + "]}";
    struct Case {
        std::string text;
        bool in_blocks;  // read a block at a time; else left to parse_manifest
    };
    // Format 2 is still read in blocks, so the block reader does not judge the format value. A
    // space after a comma, reordered keys, the array form or an extra top-level key all send the
    // text to parse_manifest, while extra keys inside a file entry do not.
    const Case cases[] = {
        {R"({"format":1,"files":[]})", true},
        {two, true},
        {two + "\r\n \t", true},
        {R"({"format":2,"files":[)" + entry + "]}", true},
        // Other forms: the whole text decides, whether it reads or not.
        {R"({"files":[],"format":1})", false},
        {R"({"format":1, "files":[]})", false},
        {R"([1,[]])", false},
        {R"({"format":1,"files":[)" + entry + ", " + entry + "]}", false},
        {R"({"format":1,"files":[],"mode":1})", false},
        // Texts that don't read.
        {two + "{}", false},
        {two.substr(0, two.size() - 1), false},
        {two.substr(0, two.size() / 2), false},
        {R"({"format":-1,"files":[]})", false},
        {R"({"format":1,"files":[)" + entry + ",]}", false},
        {R"({"format":1,"files":[{"path":"a","size":1}]})", false},
        {R"({"format":1,"files":[)" + entry.substr(0, entry.size() - 1) + R"(,"size":1}]})", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Blocks of 1 byte split every token; blocks of 3 split at shifting places; 1<<20
        // (1048576) is larger than every text, so it arrives in one block.
        for (std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
            SCOPED_TRACE(c.text + " in blocks of " + std::to_string(block));
            std::size_t at = 0;
            auto read = [&](std::span<char> into) {
                // Bounded by the block size, the caller's buffer and what is left; once `at`
                // reaches the end this gives 0, the end-of-text signal.
                const std::size_t n = std::min({block, into.size(), c.text.size() - at});
                std::copy_n(c.text.data() + at, n, into.data());
                at += n;
                return n;
            };
            const std::optional<Manifest> streamed = parse_compact_manifest(read);
            const Result<Manifest> whole = parse_manifest(c.text);
            // For cases left to the whole-text reader only refusal is checked; parse_manifest may
            // accept or refuse them.
            EXPECT_EQ(streamed.has_value(), c.in_blocks);
            if (streamed) {
                // Whenever the block reader accepts, the whole-text reader must accept too and
                // give an equal manifest.
                ASSERT_TRUE(whole) << whole.error().message;
                EXPECT_EQ(*streamed, *whole);
            }
        }
    }
}

}  // namespace
}  // namespace lt::model
