#pragma once

#include <blake3.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/hex.h"  // digests travel as hex text

namespace lt {

using Digest32 = std::array<std::uint8_t, 32>;

/// Incremental BLAKE3 (plain, keyed or derive-key mode).
class Blake3 {
public:
    Blake3();
    static Blake3 keyed(const Digest32& key);
    static Blake3 derive_key(std::string_view context);

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    Digest32 finish() const;
    /// Any length of output from the extendable output function.
    void finish(std::span<std::uint8_t> out) const;

private:
    blake3_hasher state_;
};

Digest32 blake3(std::span<const std::uint8_t> bytes);
Digest32 blake3(std::string_view text);
std::string blake3_hex(std::span<const std::uint8_t> bytes);
Digest32 blake3_keyed(const Digest32& key, std::span<const std::uint8_t> bytes);
Digest32 blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

/// SHA-256 through OpenSSL.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    Digest32 finish();

private:
    void* ctx_;
};

Digest32 sha256(std::span<const std::uint8_t> bytes);
Digest32 sha256(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace lt
