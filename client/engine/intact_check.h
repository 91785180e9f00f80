#pragma once

// Checking installed files against their manifest entries on every core: files side by side,
// and a large file's pieces side by side, since BLAKE3's tree lets each piece be hashed alone.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>

#include "client/model/manifest.h"

namespace lt::engine {

/// One file to check: where it is and the entry it should match (which outlives the check).
struct IntactCheck {
    std::filesystem::path path;
    const model::FileEntry* entry = nullptr;
};

/// Checks every file as `file_is_intact` does, on several threads. `checked(i, intact)` is called
/// once for each file checked, from the thread that finished it, in no set order. Once `stop` is
/// set no further work starts; false when a file was left unchecked for that.
bool check_intact(std::span<const IntactCheck> files,
                  const std::function<void(std::size_t index, bool intact)>& checked,
                  std::stop_token stop);

/// The same over `count` files, each given by its entry and its path when it is checked (from
/// any of the threads), so that a check of a million files holds no path of its own.
bool check_intact(std::size_t count,
                  const std::function<const model::FileEntry&(std::size_t index)>& entry_of,
                  const std::function<std::filesystem::path(std::size_t index)>& path_of,
                  const std::function<void(std::size_t index, bool intact)>& checked,
                  std::stop_token stop);

}  // namespace lt::engine
