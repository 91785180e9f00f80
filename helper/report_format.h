#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "helper/report.h"

namespace lt::helper {

// The report's JSON form: the helper writes it, the launcher reads it.

/// Compact JSON: ok, error (null when none), caller_rejected, placed, removed, notes.
std::string serialize_report(const Report& report);

/// Reads the helper's whole answer. Only "ok" is required; the other keys default to none,
/// false, 0, 0 and no notes, and keys the report does not declare are skipped.
[[nodiscard]] Result<Report> deserialize_report(std::string_view answer);

}  // namespace lt::helper
