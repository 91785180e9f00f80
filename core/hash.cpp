#include "core/hash.h"

#include <openssl/evp.h>

#include "core/check.h"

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
