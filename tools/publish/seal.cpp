/*
 * Builds chunk frames: one version byte, a zstd stream encrypted in place, and an AES-256-GCM tag
 * after it. seal_chunk compresses plain bytes into a buffer sized by ZSTD_compressBound, while
 * seal_compressed copies a stream it is given. Both hand the frame to encrypt_frame, which gets
 * the nonce from the key and chunk id, authenticates the chunk id as associated data, writes the
 * tag and trims the frame. Failures of zstd or OpenSSL go through LT_CHECK rather than a return
 * value.
 */
#include "tools/publish/seal.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "core/check.h"
#include "core/unique_ptr.h"

namespace lt::publish {

namespace {

// Encrypts frame[1 .. 1+packed) in place and writes the tag after it.
void encrypt_frame(const engine::ContentKey& key, std::string_view chunk_id, std::string& frame,
                   std::size_t packed) {
    const engine::ChunkNonce nonce = engine::chunk_nonce(key, chunk_id);
    UniquePtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    auto* data = reinterpret_cast<unsigned char*>(frame.data() + 1);
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(),
                                         nullptr) == 1;
    // With a null output pointer, GCM takes the chunk id as associated data, so a frame opened
    // under any other id fails authentication.
    ok = ok && EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                                 reinterpret_cast<const unsigned char*>(chunk_id.data()),
                                 static_cast<int>(chunk_id.size())) == 1;
    // Skips the update when there are no bytes to encrypt.
    ok = ok && (packed == 0 ||
                EVP_EncryptUpdate(ctx.get(), data, &len, data, static_cast<int>(packed)) == 1);
    // GCM finalisation writes no bytes here, and the tag is then written at the same place, right
    // after the ciphertext.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), data + packed, &len) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG,
                                   static_cast<int>(engine::frame_tag_size), data + packed) == 1;
    LT_CHECK(ok, "AES-256-GCM sealing of a chunk");
    // The buffer was sized for the worst case, so it is cut to header, stream and tag.
    frame.resize(1 + packed + engine::frame_tag_size);
}

}  // namespace

std::string seal_chunk(const engine::ContentKey& key, std::string_view chunk_id,
                       std::string_view plain, int level) {
    // Room for the version byte, zstd's worst-case output and the tag, so compression can never
    // overrun the tag's space.
    std::string frame(1 + ZSTD_compressBound(plain.size()) + engine::frame_tag_size, '\0');
    frame[0] = static_cast<char>(engine::frame_version);
    std::size_t packed =
        ZSTD_compress(frame.data() + 1, frame.size() - 1, plain.data(), plain.size(), level);
    LT_CHECK(!ZSTD_isError(packed), "zstd compression of a chunk");
    encrypt_frame(key, chunk_id, frame, packed);
    return frame;
}

std::string seal_compressed(const engine::ContentKey& key, std::string_view chunk_id,
                            std::string_view compressed) {
    std::string frame(1 + compressed.size() + engine::frame_tag_size, '\0');
    frame[0] = static_cast<char>(engine::frame_version);
    std::copy(compressed.begin(), compressed.end(), frame.begin() + 1);
    encrypt_frame(key, chunk_id, frame, compressed.size());
    return frame;
}

}  // namespace lt::publish
