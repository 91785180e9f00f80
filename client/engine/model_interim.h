#pragma once

// Interim stand-ins for the data-model records this module reads, until client/model lands.
// Only the fields the depot code touches are here; switch the includes to client/model then.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lt::model {

enum class InstallTarget { applications, vst3, components, clap, support, obs };
enum class Arch { arm64, x86_64 };
enum class Platform { windows, macos, linux };

struct ChunkRef {
    std::string id;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;

    bool operator==(const ChunkRef&) const = default;
};

struct FileEntry {
    std::string path;
    std::uint64_t size = 0;
    std::string hash;
    bool executable = false;
    std::vector<ChunkRef> chunks;

    bool operator==(const FileEntry&) const = default;
};

struct Manifest {
    std::uint32_t format = 0;
    std::vector<FileEntry> files;

    bool operator==(const Manifest&) const = default;
};

struct WindowsAppDir {
    std::string folder;
};

struct WindowsInstall {
    std::optional<WindowsAppDir> app_dir;
};

}  // namespace lt::model
