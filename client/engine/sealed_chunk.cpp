#include "client/engine/sealed_chunk.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "core/hash.h"
#include "core/unique_ptr.h"

namespace lt::engine {

namespace {

// Fetched once; the cipher object is immutable and shared by all threads.
const EVP_CIPHER* aes_256_gcm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// Contexts are reset per chunk and reused per thread, so a decode allocates only its buffers.
EVP_CIPHER_CTX* thread_cipher_ctx() {
    thread_local UniquePtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    return ctx.get();
}

ZSTD_DCtx* thread_dctx() {
    thread_local UniquePtr<ZSTD_DCtx, ZSTD_freeDCtx> ctx(ZSTD_createDCtx());
    return ctx.get();
}

// Decrypts `sealed` (ciphertext then tag) in place; false unless the tag verifies. The
// plain compressed text is the first size() - frame_tag_size bytes.
bool decrypt_in_place(const ContentKey& key, std::string_view chunk_id, std::span<char> sealed) {
    if (sealed.size() < frame_tag_size)
        return false;
    const std::size_t text_size = sealed.size() - frame_tag_size;
    const ChunkNonce nonce = chunk_nonce(key, chunk_id);
    EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
    const EVP_CIPHER* cipher = aes_256_gcm();
    if (ctx == nullptr || cipher == nullptr)
        return false;
    auto* data = reinterpret_cast<unsigned char*>(sealed.data());
    int len = 0;
    if (EVP_DecryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr) != 1)
        return false;
    if (EVP_DecryptUpdate(ctx, nullptr, &len,
                          reinterpret_cast<const unsigned char*>(chunk_id.data()),
                          static_cast<int>(chunk_id.size())) != 1)
        return false;
    if (text_size > 0 && EVP_DecryptUpdate(ctx, data, &len, data, static_cast<int>(text_size)) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(frame_tag_size),
                            data + text_size) != 1)
        return false;
    return EVP_DecryptFinal_ex(ctx, data + text_size, &len) == 1;
}

// Decompresses into a buffer that never exceeds one chunk, whatever the frame header claims.
bool decompress_bounded(std::string_view compressed, std::string& out) {
    ZSTD_DCtx* dctx = thread_dctx();
    if (dctx == nullptr)
        return false;
    // A single frame that declares its size gets a buffer of exactly that size; anything else
    // gets the cap.
    unsigned long long declared = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
    std::size_t capacity = max_chunk_size;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
        ZSTD_findFrameCompressedSize(compressed.data(), compressed.size()) == compressed.size()) {
        if (declared > max_chunk_size)
            return false;
        capacity = static_cast<std::size_t>(declared);
    }
    out.resize(capacity);
    std::size_t n =
        ZSTD_decompressDCtx(dctx, out.data(), out.size(), compressed.data(), compressed.size());
    if (ZSTD_isError(n))
        return false;
    out.resize(n);
    return true;
}

}  // namespace

std::size_t max_frame_size() {
    return 1 + ZSTD_COMPRESSBOUND(max_chunk_size) + frame_tag_size;
}

ChunkNonce chunk_nonce(const ContentKey& key, std::string_view chunk_id) {
    const Digest32 nonce_key = blake3_derive_key(chunk_nonce_context, key);
    const Digest32 full = blake3_keyed(nonce_key, as_bytes(chunk_id));
    ChunkNonce nonce;
    std::copy_n(full.begin(), nonce.size(), nonce.begin());
    return nonce;
}

namespace {

// Opens the part of a frame after its version byte, decrypting it where it lies.
Result<void> open_sealed(const ContentKey& key, std::string_view chunk_id, std::span<char> sealed,
                         std::string& plain) {
    auto corrupt = [&] { return fail(corrupt_chunk_error(chunk_id)); };
    if (!decrypt_in_place(key, chunk_id, sealed))
        return corrupt();
    if (!decompress_bounded(std::string_view(sealed.data(), sealed.size() - frame_tag_size), plain))
        return corrupt();
    if (blake3_hex(as_bytes(plain)) != chunk_id)
        return corrupt();
    return {};
}

bool has_version(std::string_view frame) {
    return !frame.empty() && static_cast<std::uint8_t>(frame[0]) == frame_version;
}

}  // namespace

Error corrupt_chunk_error(std::string_view chunk_id) {
    return Error{"corrupt", "chunk " + std::string(chunk_id) +
                                " is corrupt or was sealed with a different key"};
}

Result<void> open_sealed_chunk_into(const ContentKey& key, std::string_view chunk_id,
                                    std::string_view frame, std::string& plain) {
    if (!has_version(frame))
        return fail(corrupt_chunk_error(chunk_id));
    // The copy that is decrypted in place lives on with its thread, so that decoding chunk after
    // chunk does not map and fault in fresh pages each time.
    thread_local std::string sealed;
    sealed.assign(frame.substr(1));
    return open_sealed(key, chunk_id, sealed, plain);
}

Result<std::string> open_sealed_chunk(const ContentKey& key, std::string_view chunk_id,
                                      std::string_view frame) {
    std::string plain;
    LT_TRY(open_sealed_chunk_into(key, chunk_id, frame, plain));
    return plain;
}

MappedBuffer::MappedBuffer(std::size_t size) {
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return;
    data_ = static_cast<char*>(map);
    size_ = size;
    (void)::madvise(map, size, MADV_HUGEPAGE);  // advice only
}

MappedBuffer::~MappedBuffer() {
    if (data_ != nullptr)
        ::munmap(data_, size_);
}

struct SealedChunkStream::Contexts {
    UniquePtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cipher{EVP_CIPHER_CTX_new()};
    // The decrypted compressed text, held until the tag has verified.
    MappedBuffer text{max_frame_size()};
    // Decompresses a piece at a time; its window never needs more than one chunk.
    UniquePtr<ZSTD_DStream, ZSTD_freeDStream> zstd{ZSTD_createDStream()};
    std::array<char, piece_size> piece;
    Blake3 hasher;
};

SealedChunkStream::SealedChunkStream() : contexts_(std::make_unique<Contexts>()) {}

SealedChunkStream::~SealedChunkStream() = default;

void SealedChunkStream::start(const ContentKey& key, std::string_view chunk_id) {
    key_ = key;
    chunk_id_.assign(chunk_id);
    text_size_ = 0;
    held_size_ = 0;
    version_seen_ = false;
    opened_ = false;
    read_ = 0;
    content_ = 0;
    frame_complete_ = true;
    out_full_ = false;
    Contexts& c = *contexts_;
    const EVP_CIPHER* cipher = aes_256_gcm();
    failed_ = !c.cipher || c.text.span().empty() || !c.zstd || cipher == nullptr;
    if (failed_)
        return;
    const ChunkNonce nonce = chunk_nonce(key_, chunk_id_);
    int len = 0;
    if (EVP_DecryptInit_ex2(c.cipher.get(), cipher, key_.data(), nonce.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(c.cipher.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(chunk_id_.data()),
                          static_cast<int>(chunk_id_.size())) != 1)
        failed_ = true;
}

void SealedChunkStream::feed(std::string_view piece) {
    if (failed_ || piece.empty())
        return;
    if (!version_seen_) {
        if (static_cast<std::uint8_t>(piece.front()) != frame_version) {
            failed_ = true;
            return;
        }
        version_seen_ = true;
        piece.remove_prefix(1);
    }
    // Everything but the last 16 bytes seen so far is ciphertext for certain.
    const std::size_t total = held_size_ + piece.size();
    if (total <= frame_tag_size) {
        std::memcpy(held_.data() + held_size_, piece.data(), piece.size());
        held_size_ = total;
        return;
    }
    std::size_t ready = total - frame_tag_size;
    const std::size_t from_held = std::min(ready, held_size_);
    decrypt(reinterpret_cast<const char*>(held_.data()), from_held);
    std::memmove(held_.data(), held_.data() + from_held, held_size_ - from_held);
    held_size_ -= from_held;
    ready -= from_held;
    decrypt(piece.data(), ready);
    piece.remove_prefix(ready);
    std::memcpy(held_.data() + held_size_, piece.data(), piece.size());
    held_size_ += piece.size();
}

void SealedChunkStream::decrypt(const char* data, std::size_t size) {
    if (failed_ || size == 0)
        return;
    const std::span<char> text = contexts_->text.span();
    // More than the largest frame holds: the chunk store's answer is refused anyway.
    if (size > text.size() - text_size_) {
        failed_ = true;
        return;
    }
    int len = 0;
    if (EVP_DecryptUpdate(
            contexts_->cipher.get(), reinterpret_cast<unsigned char*>(text.data() + text_size_),
            &len, reinterpret_cast<const unsigned char*>(data), static_cast<int>(size)) != 1) {
        failed_ = true;
        return;
    }
    text_size_ += static_cast<std::size_t>(len);
}

tl::unexpected<Error> SealedChunkStream::corrupt() {
    failed_ = true;
    return fail(corrupt_chunk_error(chunk_id_));
}

Result<void> SealedChunkStream::open() {
    if (failed_ || !version_seen_ || held_size_ < frame_tag_size)
        return corrupt();
    Contexts& c = *contexts_;
    int len = 0;
    if (EVP_CIPHER_CTX_ctrl(c.cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(frame_tag_size),
                            held_.data()) != 1 ||
        EVP_DecryptFinal_ex(c.cipher.get(),
                            reinterpret_cast<unsigned char*>(c.text.span().data() + text_size_),
                            &len) != 1)
        return corrupt();
    // Only now is the text known to be the sealer's: it may be decompressed and hashed. Any
    // window the frame declares is taken, as the whole-frame opener takes it: the decoder only
    // touches as much of it as the content fills, and that stops at one chunk.
    if (ZSTD_isError(ZSTD_DCtx_reset(c.zstd.get(), ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(c.zstd.get(), ZSTD_d_windowLogMax,
                                            ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound)))
        return corrupt();
    c.hasher = Blake3();
    opened_ = true;
    return {};
}

Result<std::string_view> SealedChunkStream::next() {
    if (failed_ || !opened_)
        return corrupt();
    Contexts& c = *contexts_;
    for (;;) {
        if (read_ == text_size_ && !out_full_) {
            // All of the text is taken: it must have ended a zstd frame (or held none), and
            // the content must be the chunk's.
            if (!frame_complete_ || to_hex(c.hasher.finish()) != chunk_id_)
                return corrupt();
            opened_ = false;
            return std::string_view();
        }
        ZSTD_inBuffer in{c.text.span().data(), text_size_, read_};
        ZSTD_outBuffer out{c.piece.data(), c.piece.size(), 0};
        const std::size_t left = ZSTD_decompressStream(c.zstd.get(), &out, &in);
        if (ZSTD_isError(left))
            return corrupt();
        const bool moved = in.pos != read_ || out.pos > 0;
        read_ = in.pos;
        frame_complete_ = left == 0;
        // A full buffer may leave more of the frame to flush; an ended frame has none (and a
        // further call would begin the next frame).
        out_full_ = out.pos == out.size && left != 0;
        if (out.pos > 0) {
            content_ += out.pos;
            if (content_ > max_chunk_size)
                return corrupt();
            const std::string_view piece(c.piece.data(), out.pos);
            c.hasher.update(piece);
            return piece;
        }
        if (!moved)
            return corrupt();
    }
}

}  // namespace lt::engine
