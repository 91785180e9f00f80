/*
 * Checks the hash helpers in four ways: against fixed digests, against themselves fed in odd-sized
 * parts, against a split into whole pieces plus a tail, and against the b3sum command in all three
 * BLAKE3 modes.
 */
#include "core/hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace lt {
namespace {

TEST(Hash, KnownVectors) {
    struct Case {
        std::string_view input, blake3, sha256;
    };
    // These are the expected digests of the empty input and of "abc" for each algorithm.
    const Case cases[] = {
        {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(to_hex(blake3(c.input)), c.blake3);
        EXPECT_EQ(to_hex(sha256(c.input)), c.sha256);
    }
}

TEST(Hash, IncrementalMatchesOneShot) {
    std::string data(100000, '\0');
    // A repeating byte pattern. Parts of 999 bytes straddle the 64-byte block and 1024-byte chunk
    // edges, and the last part, cut short by substr, is 100 bytes.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    Blake3 b;
    Sha256 s;
    for (std::size_t off = 0; off < data.size(); off += 999) {
        auto part = std::string_view(data).substr(off, 999);
        b.update(part);
        s.update(part);
    }
    EXPECT_EQ(b.finish(), blake3(data));
    EXPECT_EQ(s.finish(), sha256(data));
}

// Inputs cut into whole pieces and a tail hash as one: every shape of the subtree stack the
// pieces leave (1 to 9 pieces), and tails of one byte, of whole chunks and of a whole piece.
TEST(Hash, PiecesHashAsTheWholeInput) {
    constexpr std::size_t piece = blake3_piece_size;
    // A fixed seed gives the same data on every run.
    std::mt19937_64 gen(7);
    std::vector<std::uint8_t> data(9 * piece + 2048);
    for (auto& b : data) b = static_cast<std::uint8_t>(gen());
    const std::size_t sizes[] = {1,         1024,          1025,          piece,
                                 piece + 1, 2 * piece,     2 * piece + 1, 3 * piece + 1023,
                                 6 * piece, 7 * piece + 1, 8 * piece + 1, 9 * piece + 2048};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::span<const std::uint8_t> input(data.data(), size);
        std::vector<Digest32> cvs;
        // Rounding down from size minus one keeps at least one tail byte. For example, exactly 2
        // pieces gives 1 whole piece plus a whole-piece tail, and 2 pieces plus 1 byte gives 2
        // pieces plus a 1-byte tail.
        const std::size_t whole = (size - 1) / piece;
        for (std::size_t i = 0; i < whole; ++i)
            cvs.push_back(blake3_piece(input.subspan(i * piece, piece), i));
        EXPECT_EQ(to_hex(blake3_of_pieces(cvs, input.subspan(whole * piece))),
                  to_hex(blake3(input)));
    }
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    // Only the 64 hex characters of the digest are compared. A failed popen gives an empty string,
    // which fails the comparison.
    return out.substr(0, 64);
}

// The three modes against Debian's b3sum, on data that crosses many chunk boundaries.
TEST(Hash, Blake3MatchesB3sum) {
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "b3sum not installed";
    const test_support::TempDir temp;
    const auto& dir = temp.path();
    std::mt19937 rng(42);
    // This is 1049601 bytes: 1025 full chunks and one byte more.
    std::vector<std::uint8_t> data(1 << 20 | 1025);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    Digest32 key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 3);
    std::ofstream(dir / "data", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    std::ofstream(dir / "key", std::ios::binary)
        .write(reinterpret_cast<const char*>(key.data()), 32);
    auto d = (dir / "data").string();
    EXPECT_EQ(to_hex(blake3(data)), run("b3sum --no-names " + d));
    // b3sum reads the 32-byte key from standard input.
    EXPECT_EQ(to_hex(blake3_keyed(key, data)),
              run("b3sum --no-names --keyed " + d + " < " + (dir / "key").string()));
    EXPECT_EQ(to_hex(blake3_derive_key("loomtide test context", data)),
              run("b3sum --no-names --derive-key 'loomtide test context' " + d));
}

}  // namespace
}  // namespace lt
