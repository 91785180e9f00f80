#pragma once

#include <string>

#include "helper/report.h"

namespace lt::helper {

/// Compact JSON: ok, error (null when none), caller_rejected, placed, removed, notes.
std::string serialize_report(const Report& report);

/// The length of `text` written as a JSON string, quotes included.
std::size_t serialized_string_size(std::string_view text);

}  // namespace lt::helper
