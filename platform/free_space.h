#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace lt::platform {

/// One volume (file system) and the bytes that the calling user may still write on it (not
/// counting space reserved for root, and no more than the user's or group's quota there, or
/// the btrfs qgroup limit of the subvolume, allows).
struct VolumeSpace {
    dev_t device = 0;
    std::uint64_t available = 0;
    /// The unit the volume hands out space in: a file takes whole ones (0: unknown).
    std::uint64_t block_size = 0;

    bool operator==(const VolumeSpace&) const = default;
};

/// The volume that will hold `path`: that of `path` itself, or, while it doesn't exist yet, of
/// the nearest folder above it that does. None when no such folder can be asked.
std::optional<VolumeSpace> volume_space(const std::filesystem::path& path);

}  // namespace lt::platform
