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

/// BLAKE3 (plain mode) of one long input hashed in pieces that several threads may share: every
/// piece but the last is exactly `blake3_piece_size` bytes, a whole subtree of BLAKE3's hash tree,
/// whose chaining value depends only on its bytes and its place in the input.
inline constexpr std::size_t blake3_piece_size = std::size_t{1} << 20;

/// The chaining value of the piece at `index` (its offset in the input divided by the piece
/// size); `piece` holds exactly `blake3_piece_size` bytes.
Digest32 blake3_piece(std::span<const std::uint8_t> piece, std::uint64_t index);

/// The hash of an input made of whole pieces, given by their chaining values in order, followed
/// by `tail`: the last 1 to `blake3_piece_size` bytes (an input of no whole piece is all tail).
Digest32 blake3_of_pieces(std::span<const Digest32> pieces, std::span<const std::uint8_t> tail);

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
