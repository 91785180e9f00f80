#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace lt::helper {

// Two forms of an error with a system cause: a failed system call gives the operation's text,
// ": " and the system message alone; the generic file layer gives the system message followed
// by " (os error {})" with the decimal code.

/// The system's message for an errno value.
std::string system_message(int err);
/// "{message} (os error {err})".
std::string os_error_text(int err);
/// "{text}: {message}".
std::string with_system(std::string_view text, int err);

/// A path as messages show it: bytes that are not UTF-8 become U+FFFD.
std::string shown(const std::filesystem::path& path);

/// The helper's failures carry one text; the code is always "helper".
inline tl::unexpected<Error> failure(std::string text) {
    return fail("helper", std::move(text));
}

}  // namespace lt::helper
