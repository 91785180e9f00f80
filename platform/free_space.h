#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace lt::platform {

/// The bytes that the calling user may still write on the volume holding `path` (not counting
/// space reserved for root), or none when the volume can't be asked.
std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path);

}  // namespace lt::platform
