#pragma once

// The sealed chunk frame, version 1: one version byte (1), then AES-256-GCM ciphertext of the
// zstd-compressed content, then the 16-byte tag. The key is the release's content key; the nonce
// is derived from the chunk id; the chunk id is the associated data and the BLAKE3 of the plain
// content. Pure functions, safe on any thread.

#include <array>
#include <cstdint>
#include <memory>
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

/// {corrupt, "chunk {id} is corrupt or was sealed with a different key"}.
Error corrupt_chunk_error(std::string_view chunk_id);

/// Opens one frame: the chunk's plain bytes (at most 4 MiB).
///
/// Error codes:
///   corrupt  `corrupt_chunk_error` of the id, for every kind of damage, a wrong key, a wrong
///            id or content that does not hash to the id
[[nodiscard]] Result<std::string> open_sealed_chunk(const ContentKey& key,
                                                    std::string_view chunk_id,
                                                    std::string_view frame);

/// The same, into `plain`, whose storage is reused: a caller that opens many chunks on one
/// thread keeps one buffer instead of mapping fresh pages for every chunk. `plain` holds
/// nothing usable after a failure.
[[nodiscard]] Result<void> open_sealed_chunk_into(const ContentKey& key, std::string_view chunk_id,
                                                  std::string_view frame, std::string& plain);

/// A buffer of fixed size in a mapping of its own, aligned to and in huge pages where the kernel
/// offers them: a fresh thread takes a couple of page faults on it rather than a thousand, and
/// no change to its flags splits a mapping that other threads fault in at the same time.
class MappedBuffer {
public:
    explicit MappedBuffer(std::size_t size);
    ~MappedBuffer();
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    /// Empty when no memory could be mapped.
    std::span<char> span() const { return {data_, data_ != nullptr ? size_ : 0}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

/// Opens a frame that arrives piece by piece: the ciphertext is decrypted as it comes, so that
/// a download does that work while the rest of the frame is on its way. It makes every check of
/// `open_sealed_chunk`, with the same error, and uses no decrypted byte before the tag has
/// verified: `open` decompresses it whole, and it comes out a piece at a time, each hashed as it
/// goes. One object serves frame after frame on one thread, keeping its contexts. Its buffers
/// (the text while the frame arrives, the content while it is handed out, each a frame's size
/// in huge pages) are lent by a pool that every stream of the process shares, and go back to
/// the system when the last stream ends.
class SealedChunkStream {
public:
    /// The most content `next` hands out at once: a piece is hashed, then written while it is
    /// still in a core's second-level cache (1 MiB or more), and a chunk takes four writes, not
    /// thirty-two (each system call costs much more in a virtual machine).
    static constexpr std::size_t piece_size = std::size_t{1} << 20;

    SealedChunkStream();
    ~SealedChunkStream();
    SealedChunkStream(const SealedChunkStream&) = delete;
    SealedChunkStream& operator=(const SealedChunkStream&) = delete;

    /// Starts a frame, dropping whatever came before.
    void start(const ContentKey& key, std::string_view chunk_id);
    /// Takes the next bytes of the frame. Damage found on the way is kept for `open`; the rest
    /// of the frame is then ignored.
    void feed(std::string_view piece);
    /// Checks the tag now that all of the frame has been fed, then decompresses the content:
    /// `corrupt_chunk_error` of the id when the frame is damaged, short, or sealed with another
    /// key or for another id, or its content does not decompress or passes 4 MiB.
    [[nodiscard]] Result<void> open();
    /// After `open`, the next piece of the content (a view of a buffer of the stream's, valid
    /// until the next call), or an empty view once all of it has come and hashes to the id.
    /// `corrupt_chunk_error` of the id when the content does not hash to the id; what came
    /// before then is not the chunk's.
    [[nodiscard]] Result<std::string_view> next();

private:
    void decrypt(const char* data, std::size_t size);
    tl::unexpected<Error> corrupt();

    struct Contexts;
    std::unique_ptr<Contexts> contexts_;
    ContentKey key_{};
    std::string chunk_id_;
    std::size_t text_size_ = 0;  // decrypted compressed bytes so far
    // The last bytes seen, held back because they may be the tag.
    std::array<unsigned char, frame_tag_size> held_{};
    std::size_t held_size_ = 0;
    bool version_seen_ = false;
    bool failed_ = false;
    bool opened_ = false;
    std::size_t content_size_ = 0;  // content decompressed by `open`
    std::size_t content_ = 0;       // content bytes handed out so far
};

}  // namespace lt::engine
