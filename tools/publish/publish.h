#pragma once

// Turns a folder laid out by install target (Applications/..., VST3/..., ...) into a build: the
// manifest, the sealed chunk files of the chunk store and the install answer the dev server
// serves for it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/sealed_chunk.h"
#include "client/model/install.h"
#include "client/model/manifest.h"
#include "core/result.h"

namespace lt::publish {

struct BuildInput {
    /// The folder whose top-level folders are install-target names.
    std::filesystem::path folder;
    engine::ContentKey key{};
    /// Plain bytes per chunk (at most 4 MiB).
    std::uint32_t chunk_size = engine::max_chunk_size;
    int zstd_level = 3;
};

/// Reads the folder, cuts every file into chunks, seals the chunks that `chunk_dir` does not
/// hold yet and gives the build's manifest (files ordered by path). Symbolic links, files
/// outside a target folder and unsafe names are refused.
[[nodiscard]] Result<model::Manifest> publish_build(const BuildInput& input,
                                                    const std::filesystem::path& chunk_dir);

/// The install answer for a published build, as the dev server serves it (pretty JSON).
[[nodiscard]] Result<std::string> install_answer_json(const model::Install& answer);

/// Standard padded Base64 of a content key (44 characters), and back.
std::string key_to_base64(const engine::ContentKey& key);
[[nodiscard]] std::optional<engine::ContentKey> key_from_base64(std::string_view text);

}  // namespace lt::publish
