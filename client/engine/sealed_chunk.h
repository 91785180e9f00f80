#pragma once

// The sealed chunk frame, version 1: one version byte (1), then AES-256-GCM ciphertext of the
// zstd-compressed content, then the 16-byte tag. The key is the release's content key; the nonce
// is derived from the chunk id; the chunk id is the associated data and the BLAKE3 of the plain
// content. Pure functions, safe on any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/engine/manifest.h"

namespace lt::engine {

using ContentKey = std::array<std::uint8_t, 32>;
using ChunkNonce = std::array<std::uint8_t, 12>;

inline constexpr std::uint8_t frame_version = 1;
inline constexpr std::size_t frame_tag_size = 16;

/// BLAKE3 derive-key context of the per-release nonce key in frame version 1. Whatever seals
/// chunks must use the same 26 bytes.
inline constexpr std::string_view chunk_nonce_context = "loomtide chunk nonce key 1";
static_assert(chunk_nonce_context.size() == 26);

/// The largest frame that can hold 4 MiB of content: zstd's worst case for 4 MiB, the version
/// byte and the tag. A chunk store answer longer than this is refused unread.
std::size_t max_frame_size();

/// The GCM nonce of a chunk: the first 12 bytes of BLAKE3 keyed by the derived nonce key, over
/// the id text.
ChunkNonce chunk_nonce(const ContentKey& key, std::string_view chunk_id);

/// Opens one frame: the chunk's plain bytes (at most 4 MiB), or `corrupt_chunk` with the id for
/// every kind of damage, wrong key, wrong id or content that does not hash to the id.
[[nodiscard]] DepotResult<std::string> open_sealed_chunk(const ContentKey& key,
                                                         std::string_view chunk_id,
                                                         std::string_view frame);

/// The same, into `plain`, whose storage is reused: a caller that opens many chunks on one
/// thread keeps one buffer instead of mapping fresh pages for every chunk. `plain` holds
/// nothing usable after a failure.
[[nodiscard]] DepotResult<void> open_sealed_chunk_into(const ContentKey& key,
                                                       std::string_view chunk_id,
                                                       std::string_view frame, std::string& plain);

/// The same for a frame the caller owns and needs no more (a download's body): it is decrypted
/// where it lies, which saves copying every frame. `frame` holds nothing usable afterwards.
[[nodiscard]] DepotResult<void> open_sealed_chunk_in_place(const ContentKey& key,
                                                           std::string_view chunk_id,
                                                           std::string& frame, std::string& plain);

}  // namespace lt::engine
