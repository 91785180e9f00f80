#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lt::platform {

/// The operating system's long version name ("Debian GNU/Linux 12 (bookworm)"): PRETTY_NAME of
/// /etc/os-release, or none when it cannot be read.
std::optional<std::string> os_long_name();

/// PRETTY_NAME from the text of an os-release file: the value unquoted and unescaped; none
/// when the key is missing or empty.
std::optional<std::string> pretty_name_of(std::string_view os_release);

}  // namespace lt::platform
