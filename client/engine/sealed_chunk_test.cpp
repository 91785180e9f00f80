#include "client/engine/sealed_chunk.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <memory>
#include <random>
#include <vector>

#include "core/hash.h"
#include "tools/publish/seal.h"

namespace lt::engine {
namespace {

ContentKey key_of(std::uint8_t seed) {
    ContentKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i * 13);
    return key;
}

std::string pseudo_random(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen() % 64);  // compressible, but not trivially
    return out;
}

std::string id_of(std::string_view plain) {
    return blake3_hex(as_bytes(plain));
}

// Opens `frame` as a download does, fed in pieces of `piece` bytes (the last may be shorter),
// its content taken a piece at a time.
Result<std::string> open_streamed(SealedChunkStream& stream, const ContentKey& key,
                                  std::string_view id, std::string_view frame, std::size_t piece) {
    stream.start(key, id);
    for (std::size_t at = 0; at < frame.size(); at += piece) stream.feed(frame.substr(at, piece));
    LT_TRY(stream.open());
    std::string content;
    for (;;) {
        auto next = stream.next();
        if (!next)
            return tl::make_unexpected(next.error());
        if (next->empty())
            return content;
        EXPECT_LE(next->size(), SealedChunkStream::piece_size);
        content += *next;
    }
}

// Piece sizes around the tag's 16 bytes and the stream's inner runs.
constexpr std::size_t piece_sizes[] = {1, 7, 16, 17, 1000, 64 * 1024 + 3, 1 << 30};

TEST(SealedChunk, RoundTripsUpToFourMiB) {
    const ContentKey key = key_of(1);
    for (std::size_t size : {std::size_t{1}, std::size_t{100'000}, std::size_t{max_chunk_size}}) {
        SCOPED_TRACE(size);
        const std::string plain = pseudo_random(size, static_cast<unsigned>(size));
        const std::string id = id_of(plain);
        const std::string frame = publish::seal_chunk(key, id, plain);
        auto opened = open_sealed_chunk(key, id, frame);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(*opened, plain);
        // Arriving in pieces of any size, through one stream reused frame after frame.
        SealedChunkStream stream;
        for (std::size_t piece : {std::size_t{1000}, std::size_t{17}, std::size_t{1} << 30}) {
            if (size == max_chunk_size && piece < 1000)
                continue;  // byte by byte adds nothing the smaller sizes don't show
            SCOPED_TRACE(piece);
            EXPECT_EQ(open_streamed(stream, key, id, frame, piece), plain);
        }
    }
    // Incompressible content is stored raw by zstd and still fits the frame limit.
    std::mt19937_64 gen(7);
    std::string noise(max_chunk_size, '\0');
    for (auto& c : noise) c = static_cast<char>(gen());
    const std::string frame = publish::seal_chunk(key, id_of(noise), noise);
    EXPECT_LE(frame.size(), max_frame_size());
    EXPECT_EQ(open_sealed_chunk(key, id_of(noise), frame), noise);
}

TEST(SealedChunk, EveryKindOfDamageGivesTheSameError) {
    const ContentKey key = key_of(1);
    const std::string plain = pseudo_random(70'000, 1);
    const std::string id = id_of(plain);
    const std::string other = pseudo_random(70'000, 2);
    const std::string other_id = id_of(other);
    const std::string frame = publish::seal_chunk(key, id, plain);

    auto with_byte = [&](std::size_t at, char value) {
        std::string f = frame;
        f[at] = value;
        return f;
    };
    auto upper = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string too_big(max_chunk_size + 1, 'x');

    struct Case {
        const char* what;
        ContentKey key;
        std::string id;
        std::string frame;
    };
    const Case cases[] = {
        {"wrong key", key_of(2), id, frame},
        {"another chunk's id, same key", key, other_id, frame},
        {"another chunk's frame", key, id, publish::seal_chunk(key, other_id, other)},
        {"flipped ciphertext bit", key, id, with_byte(20, static_cast<char>(frame[20] ^ 0x04))},
        {"flipped tag bit", key, id,
         with_byte(frame.size() - 1, static_cast<char>(frame.back() ^ 1))},
        {"truncated by one byte", key, id, frame.substr(0, frame.size() - 1)},
        {"truncated to half", key, id, frame.substr(0, frame.size() / 2)},
        {"empty frame", key, id, ""},
        {"version 0", key, id, with_byte(0, 0)},
        {"version 2", key, id, with_byte(0, 2)},
        {"tag only", key, id, std::string(1, '\1') + std::string(16, '\0')},
        {"shorter than a tag", key, id, std::string(1, '\1') + std::string(15, '\0')},
        {"upper-case id", key, upper(id), publish::seal_chunk(key, upper(id), plain)},
        {"content replaced before sealing", key, id, publish::seal_chunk(key, id, other)},
        {"4 MiB + 1 decoded", key, id_of(too_big),
         publish::seal_chunk(key, id_of(too_big), too_big)},
        {"extra byte after the tag", key, id, frame + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = open_sealed_chunk(c.key, c.id, c.frame);
        ASSERT_FALSE(r);
        EXPECT_EQ(
            r.error(),
            (Error{"corrupt", "chunk " + c.id + " is corrupt or was sealed with a different key"}));
        // Opening into a reused buffer must refuse the same damage.
        std::string out;
        auto into = open_sealed_chunk_into(c.key, c.id, c.frame, out);
        ASSERT_FALSE(into);
        EXPECT_EQ(into.error(), corrupt_chunk_error(c.id));
        // So must a frame opened as it arrives, however it is cut into pieces, on a stream
        // that has just opened a good frame.
        SealedChunkStream stream;
        for (std::size_t piece : piece_sizes) {
            SCOPED_TRACE(piece);
            ASSERT_EQ(open_streamed(stream, key, id, frame, 1 << 30), plain);
            EXPECT_EQ(open_streamed(stream, c.key, c.id, c.frame, piece),
                      fail(corrupt_chunk_error(c.id)));
        }
    }
    // The undamaged frame opens, so the table's failures come from the damage alone.
    EXPECT_EQ(open_sealed_chunk(key, id, frame), plain);
    std::string out = "left over from an earlier chunk, longer than nothing";
    ASSERT_TRUE(open_sealed_chunk_into(key, id, frame, out));
    EXPECT_EQ(out, plain);
}

// A frame built with independent tools (the b3sum command for the nonce, another AES-GCM and
// zstd implementation for the rest): the nonce context and derivation are fixed by the format
// and shared with whatever seals chunks, so neither side may drift.
TEST(SealedChunk, OpensAFrameSealedElsewhere) {
    ContentKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    const std::string id = "456b01c74e8610001062b0b977d3de5086f4977b84775c9a8f566042780b8b99";
    std::string frame(50, '\0');
    ASSERT_TRUE(
        from_hex("0136770db18ed9cc4a7224527fffd8d15009472b5f7deb6e924a768fb64e211b184e32"
                 "1087aa6a77b6dd5658da8ae26e2129",
                 std::span(reinterpret_cast<std::uint8_t*>(frame.data()), frame.size())));
    ChunkNonce nonce;
    ASSERT_TRUE(from_hex("fd47a46a5abc8a2f3694e4a1", nonce));
    EXPECT_EQ(chunk_nonce(key, id), nonce);
    EXPECT_EQ(open_sealed_chunk(key, id, frame), "loomtide test chunk\n");
}

// zstd streams need not declare their size; the 4 MiB cap must hold for them as well.
TEST(SealedChunk, UndeclaredSizeIsCappedToo) {
    const ContentKey key = key_of(3);
    auto streamed = [](std::string_view plain) {
        std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
        std::string out(ZSTD_compressBound(plain.size()) + 64, '\0');
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        ZSTD_inBuffer i{plain.data(), plain.size(), 0};
        // Two pieces and no pledged size: the frame header carries no content size.
        ZSTD_inBuffer first{plain.data(), plain.size() / 2, 0};
        EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &o, &first, ZSTD_e_continue)));
        i.pos = first.pos;
        EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &o, &i, ZSTD_e_end), 0u);
        out.resize(o.pos);
        EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
        return out;
    };
    const std::string fits(max_chunk_size, 'z');
    const std::string over(max_chunk_size + 1, 'z');
    EXPECT_EQ(open_sealed_chunk(key, id_of(fits),
                                publish::seal_compressed(key, id_of(fits), streamed(fits))),
              fits);
    EXPECT_EQ(open_sealed_chunk(key, id_of(over),
                                publish::seal_compressed(key, id_of(over), streamed(over))),
              fail(corrupt_chunk_error(id_of(over))));
    SealedChunkStream stream;
    EXPECT_EQ(open_streamed(stream, key, id_of(fits),
                            publish::seal_compressed(key, id_of(fits), streamed(fits)), 100'000),
              fits);
    EXPECT_EQ(open_streamed(stream, key, id_of(over),
                            publish::seal_compressed(key, id_of(over), streamed(over)), 100'000),
              fail(corrupt_chunk_error(id_of(over))));
    // The nonce depends on both the key and the id.
    EXPECT_NE(chunk_nonce(key, id_of("a")), chunk_nonce(key, id_of("b")));
    EXPECT_NE(chunk_nonce(key, id_of("a")), chunk_nonce(key_of(4), id_of("a")));
}

// Compressed texts the sealing side does not make but a frame may hold: the stream must take
// or refuse each exactly as the whole-frame opener does.
TEST(SealedChunk, StreamAgreesWithWholeFrameOnUnusualCompressedText) {
    const ContentKey key = key_of(5);
    auto compress = [](std::string_view plain) {
        std::string out(ZSTD_compressBound(plain.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
        return out;
    };
    // As a compressor fed from a pipe at a high level writes it: no size in the header, and a
    // window wider than any chunk.
    auto wide_window = [](std::string_view plain) {
        std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
        EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, 24)));
        std::string out(ZSTD_compressBound(plain.size()) + 64, '\0');
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        ZSTD_inBuffer first{plain.data(), plain.size() / 2, 0};
        EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &o, &first, ZSTD_e_continue)));
        ZSTD_inBuffer i{plain.data(), plain.size(), first.pos};
        EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &o, &i, ZSTD_e_end), 0u);
        out.resize(o.pos);
        EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
        return out;
    };
    const std::string a = pseudo_random(90'000, 11), b = pseudo_random(50'000, 12);
    const std::string both = a + b;
    struct Case {
        const char* what;
        std::string plain;       // whose hash is the id
        std::string compressed;  // what is sealed
        bool opens;
    };
    const Case cases[] = {
        {"two zstd frames in a row", both, compress(a) + compress(b), true},
        {"no compressed text at all", "", "", true},
        {"an empty zstd frame", "", compress(""), true},
        {"a window wider than the chunk", a, wide_window(a), true},
        {"a frame, then the start of another", a, compress(a) + compress(b).substr(0, 3), false},
        {"a frame cut short", a, compress(a).substr(0, 1000), false},
        {"bytes that are not zstd", a, "not zstd at all", false},
    };
    SealedChunkStream stream;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = id_of(c.plain);
        const std::string frame = publish::seal_compressed(key, id, c.compressed);
        const auto whole = open_sealed_chunk(key, id, frame);
        EXPECT_EQ(whole.has_value(), c.opens);
        for (std::size_t piece : piece_sizes) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(open_streamed(stream, key, id, frame, piece), whole);
        }
    }
}

// Huge pages only back whole 2 MiB spans that start on a 2 MiB boundary: an unaligned buffer
// of a frame's size gets at most one, and its threads fault in the rest a small page at a time.
TEST(SealedChunk, MappedBufferStartsOnAHugePageBoundary) {
    constexpr std::size_t huge = std::size_t{2} << 20;
    for (const std::size_t size :
         {std::size_t{4096}, huge, std::size_t{max_chunk_size}, max_frame_size()}) {
        SCOPED_TRACE(size);
        // Several at once, as a download's threads hold them.
        std::vector<std::unique_ptr<MappedBuffer>> buffers;
        for (int i = 0; i < 4; ++i) {
            buffers.push_back(std::make_unique<MappedBuffer>(size));
            const std::span<char> span = buffers.back()->span();
            ASSERT_EQ(span.size(), size);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(span.data()) % huge, 0u);
            span.front() = 1;  // both ends are the buffer's own
            span.back() = 2;
        }
    }
}

}  // namespace
}  // namespace lt::engine
