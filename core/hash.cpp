/*
 * Wraps BLAKE3's incremental hasher and OpenSSL's SHA-256 behind small classes with one-shot
 * helpers. It also rebuilds the BLAKE3 of a long input from 1 MiB pieces hashed on their own.
 * blake3_piece reduces one whole piece to its subtree's chaining value using the library's
 * many-chunk and parent compression. blake3_of_pieces loads those values into a fresh hasher's
 * subtree stack just as incremental updates would have left it, then lets the library hash the
 * tail and finalize.
 */
#include "core/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/check.h"

// The tree's building blocks (compression, hashing many chunks at once) from BLAKE3's own
// sources, which the public interface keeps behind its incremental hasher.
extern "C" {
#include <blake3_impl.h>
}

namespace lt {

Blake3::Blake3() {
    blake3_hasher_init(&state_);
}

Blake3 Blake3::keyed(const Digest32& key) {
    Blake3 h;
    blake3_hasher_init_keyed(&h.state_, key.data());
    return h;
}

Blake3 Blake3::derive_key(std::string_view context) {
    Blake3 h;
    blake3_hasher_init_derive_key_raw(&h.state_, context.data(), context.size());
    return h;
}

void Blake3::update(std::span<const std::uint8_t> bytes) {
    blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

void Blake3::update(std::string_view text) {
    update(as_bytes(text));
}

// Finalizing only reads the state, so more updates may follow and finish may be called again.
Digest32 Blake3::finish() const {
    Digest32 out;
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
}

void Blake3::finish(std::span<std::uint8_t> out) const {
    blake3_hasher_finalize(&state_, out.data(), out.size());
}

Digest32 blake3(std::span<const std::uint8_t> bytes) {
    Blake3 h;
    h.update(bytes);
    return h.finish();
}

Digest32 blake3(std::string_view text) {
    return blake3(as_bytes(text));
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
    return to_hex(blake3(bytes));
}

Digest32 blake3_keyed(const Digest32& key, std::span<const std::uint8_t> bytes) {
    Blake3 h = Blake3::keyed(key);
    h.update(bytes);
    return h.finish();
}

Digest32 blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
    Blake3 h = Blake3::derive_key(context);
    h.update(key_material);
    return h.finish();
}

namespace {

// This is 1024 chunks of 1024 bytes, a power of two, so each piece is one full subtree.
constexpr std::size_t chunks_per_piece = blake3_piece_size / BLAKE3_CHUNK_LEN;
static_assert(std::has_single_bit(chunks_per_piece), "a piece is a whole subtree");

// The chaining value of a parent node over two children's chaining values (never the root).
Digest32 parent_cv(const std::uint8_t* left_and_right) {
    std::uint32_t cv[8];
    std::copy(std::begin(IV), std::end(IV), cv);
    // One 64-byte block holding both children, with counter 0 and only the PARENT flag. There is
    // no ROOT flag because the root is always left to the hasher's finalize.
    blake3_compress_in_place(cv, left_and_right, BLAKE3_BLOCK_LEN, 0, PARENT);
    Digest32 out;
    store_cv_words(out.data(), cv);
    return out;
}

}  // namespace

Digest32 blake3_piece(std::span<const std::uint8_t> piece, std::uint64_t index) {
    LT_CHECK(piece.size() == blake3_piece_size, "a BLAKE3 piece is whole");
    // The chunks' chaining values, then each level of parents, until one node is left.
    std::array<const std::uint8_t*, chunks_per_piece> inputs;
    std::array<std::uint8_t, chunks_per_piece * BLAKE3_OUT_LEN> level, next;
    for (std::size_t i = 0; i < chunks_per_piece; ++i)
        inputs[i] = piece.data() + i * BLAKE3_CHUNK_LEN;
    // All 1024 chunks of 16 blocks are hashed at once. Counters start at index times 1024, so each
    // chunk keeps its number in the whole input.
    blake3_hash_many(inputs.data(), chunks_per_piece, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV,
                     index * chunks_per_piece, true, 0, CHUNK_START, CHUNK_END, level.data());
    // Each pass pairs neighbouring values into parents, 512 then 256 and so on down to 1. The
    // piece's value then sits in the first 32 bytes of level.
    for (std::size_t nodes = chunks_per_piece / 2; nodes >= 1; nodes /= 2) {
        for (std::size_t i = 0; i < nodes; ++i) inputs[i] = level.data() + i * 2 * BLAKE3_OUT_LEN;
        blake3_hash_many(inputs.data(), nodes, 1, IV, 0, false, PARENT, 0, 0, next.data());
        std::memcpy(level.data(), next.data(), nodes * BLAKE3_OUT_LEN);
    }
    Digest32 out;
    std::memcpy(out.data(), level.data(), out.size());
    return out;
}

Digest32 blake3_of_pieces(std::span<const Digest32> pieces, std::span<const std::uint8_t> tail) {
    // The rule of at least one tail byte keeps the root computation inside finalize. An input
    // ending on a piece boundary passes its last piece as a whole-piece tail.
    LT_CHECK(!tail.empty() && tail.size() <= blake3_piece_size, "a BLAKE3 tail is 1 to 1 MiB");
    // The stack of subtrees the incremental hasher would hold after the whole pieces: before
    // each push, complete subtrees merge until one is left per set bit of the chunk count.
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::size_t depth = 0;
    // Mirrors the library's lazy merge: while the stack holds more entries than set bits in the
    // chunk count, the top two become their parent. With three pieces, pushing the third at 2048
    // chunks (one set bit) first merges the other two. At 3072 chunks (two set bits) both entries
    // stay.
    auto merge_to = [&](std::uint64_t chunks) {
        while (depth > static_cast<std::size_t>(std::popcount(chunks))) {
            std::uint8_t* left = h.cv_stack + (depth - 2) * BLAKE3_OUT_LEN;
            const Digest32 parent = parent_cv(left);
            std::memcpy(left, parent.data(), parent.size());
            --depth;
        }
    };
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        merge_to(i * chunks_per_piece);
        LT_CHECK(depth <= BLAKE3_MAX_DEPTH, "BLAKE3 input within its limit");
        std::memcpy(h.cv_stack + depth * BLAKE3_OUT_LEN, pieces[i].data(), BLAKE3_OUT_LEN);
        ++depth;
    }
    const std::uint64_t chunks = pieces.size() * chunks_per_piece;
    merge_to(chunks);
    h.cv_stack_len = static_cast<std::uint8_t>(depth);
    // The tail's first chunk is numbered after all the pieces' chunks, as though everything had
    // gone through update.
    h.chunk.chunk_counter = chunks;
    blake3_hasher_update(&h, tail.data(), tail.size());
    Digest32 out;
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

// The context is kept as void*, so the header names no OpenSSL type.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    LT_CHECK(ctx_ != nullptr, "SHA-256 context allocation failed");
    LT_CHECK(EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1,
             "SHA-256 init failed");
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
    update(as_bytes(text));
}

// This ends the digest on the context, so one object yields one hash.
Digest32 Sha256::finish() {
    Digest32 out;
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
    return out;
}

Digest32 sha256(std::span<const std::uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

Digest32 sha256(std::string_view text) {
    return sha256(as_bytes(text));
}

}  // namespace lt
