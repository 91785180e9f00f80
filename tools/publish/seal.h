#pragma once

// The sealing side of the chunk frame (what the chunk store serves). The launcher only opens
// frames; this is for publishing builds, the dev server's sample data, tests and benchmarks.

#include <string>
#include <string_view>

#include "client/engine/sealed_chunk.h"

namespace lt::publish {

/// Seals `plain` as the frame of chunk `chunk_id` under `key`, compressing at zstd `level`. The
/// id is taken as given so that tests can seal mismatched content; publishing passes the BLAKE3
/// of `plain`.
std::string seal_chunk(const engine::ContentKey& key, std::string_view chunk_id,
                       std::string_view plain, int level = 3);

/// Seals bytes that are already a zstd stream (tests use it for streams without a declared size).
std::string seal_compressed(const engine::ContentKey& key, std::string_view chunk_id,
                            std::string_view compressed);

}  // namespace lt::publish
