#include "client/engine/sealed_chunk.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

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
    // Huge pages only cover whole, aligned 2 MiB spans of a mapping: the buffer starts on one,
    // and whatever passes the last whole span stays in small pages, so that a frame a few bytes
    // over 4 MiB does not have a third huge page cleared for it.
    constexpr std::size_t huge = std::size_t{2} << 20;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t length = (size + page - 1) / page * page;
    void* map =
        ::mmap(nullptr, length + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return;
    auto* start = static_cast<char*>(map);
    const std::size_t head = (huge - reinterpret_cast<std::uintptr_t>(start) % huge) % huge;
    char* const aligned = start + head;
    if (head > 0)
        ::munmap(start, head);
    ::munmap(aligned + length, huge - head);
    data_ = aligned;
    size_ = size;
    mapped_ = length;
    if (size >= huge)
        (void)::madvise(aligned, size / huge * huge, MADV_HUGEPAGE);  // advice only
}

MappedBuffer::~MappedBuffer() {
    if (data_ != nullptr)
        ::munmap(data_, mapped_);
}

namespace {

using Buffer = std::unique_ptr<MappedBuffer>;

// Buffers of a frame's size shared by every stream of the process: a stream holds one for the
// decrypted text while its frame arrives and is opened, and one for the content while that is
// handed out. A download's threads so fault in only as many as are in use at once (those
// waiting for a request, or writing, hold fewer), instead of two each: clearing fresh pages is
// much of what a first download costs. They go back to the system when the last stream ends.
class BufferPool {
public:
    void join() {
        std::scoped_lock lock(mutex_);
        ++streams_;
    }
    void leave() {
        std::vector<Buffer> freed;
        {
            std::scoped_lock lock(mutex_);
            if (--streams_ == 0)
                freed.swap(free_);
        }
    }
    // Null when no memory could be mapped.
    Buffer take() {
        {
            std::scoped_lock lock(mutex_);
            if (!free_.empty()) {
                Buffer buffer = std::move(free_.back());
                free_.pop_back();
                return buffer;
            }
        }
        auto buffer = std::make_unique<MappedBuffer>(max_frame_size());
        return buffer->span().empty() ? nullptr : std::move(buffer);
    }
    void give_back(Buffer& buffer) {
        if (!buffer)
            return;
        std::scoped_lock lock(mutex_);
        free_.push_back(std::move(buffer));
    }

private:
    std::mutex mutex_;
    std::size_t streams_ = 0;
    std::vector<Buffer> free_;
};

// Never destroyed: streams kept by threads may end after the process's static objects.
BufferPool& buffer_pool() {
    static auto* const pool = new BufferPool;
    return *pool;
}

}  // namespace

struct SealedChunkStream::Contexts {
    UniquePtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cipher{EVP_CIPHER_CTX_new()};
    // The decrypted compressed text, held until it has been decompressed.
    Buffer text;
    // The content, decompressed in one go: zstd then writes straight into it, with no window
    // of its own to fault in and copy out of.
    Buffer content;
    UniquePtr<ZSTD_DCtx, ZSTD_freeDCtx> zstd{ZSTD_createDCtx()};
    Blake3 hasher;

    void give_back() {
        buffer_pool().give_back(text);
        buffer_pool().give_back(content);
    }
};

SealedChunkStream::SealedChunkStream() : contexts_(std::make_unique<Contexts>()) {
    buffer_pool().join();
}

SealedChunkStream::~SealedChunkStream() {
    contexts_->give_back();
    buffer_pool().leave();
}

void SealedChunkStream::start(const ContentKey& key, std::string_view chunk_id) {
    key_ = key;
    chunk_id_.assign(chunk_id);
    text_size_ = 0;
    held_size_ = 0;
    version_seen_ = false;
    opened_ = false;
    content_size_ = 0;
    content_ = 0;
    Contexts& c = *contexts_;
    c.give_back();
    const EVP_CIPHER* cipher = aes_256_gcm();
    failed_ = !c.cipher || !c.zstd || cipher == nullptr;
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
    Buffer& buffer = contexts_->text;
    if (!buffer && !(buffer = buffer_pool().take())) {
        failed_ = true;
        return;
    }
    const std::span<char> text = buffer->span();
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
    contexts_->give_back();
    return fail(corrupt_chunk_error(chunk_id_));
}

Result<void> SealedChunkStream::open() {
    if (failed_ || !version_seen_ || held_size_ < frame_tag_size)
        return corrupt();
    Contexts& c = *contexts_;
    // GCM writes nothing at the end; a frame of no text has no buffer to point at.
    unsigned char end = 0;
    int len = 0;
    if (EVP_CIPHER_CTX_ctrl(c.cipher.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(frame_tag_size),
                            held_.data()) != 1 ||
        EVP_DecryptFinal_ex(c.cipher.get(), &end, &len) != 1)
        return corrupt();
    // Only now is the text known to be the sealer's: it may be decompressed and hashed. The
    // content never passes one chunk, whatever the frame declares.
    if (text_size_ > 0) {
        c.content = buffer_pool().take();
        if (!c.content)
            return corrupt();
        const std::size_t n =
            ZSTD_decompressDCtx(c.zstd.get(), c.content->span().data(), max_chunk_size,
                                c.text->span().data(), text_size_);
        if (ZSTD_isError(n))
            return corrupt();
        content_size_ = n;
    }
    buffer_pool().give_back(c.text);
    c.hasher = Blake3();
    opened_ = true;
    return {};
}

Result<std::string_view> SealedChunkStream::next() {
    if (failed_ || !opened_)
        return corrupt();
    Contexts& c = *contexts_;
    if (content_ == content_size_) {
        // All of it handed out: it must be the chunk's.
        if (to_hex(c.hasher.finish()) != chunk_id_)
            return corrupt();
        opened_ = false;
        buffer_pool().give_back(c.content);
        return std::string_view();
    }
    const std::size_t n = std::min(piece_size, content_size_ - content_);
    const std::string_view piece(c.content->span().data() + content_, n);
    content_ += n;
    c.hasher.update(piece);
    return piece;
}

}  // namespace lt::engine
