#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "helper/plan.h"

namespace lt::helper {

// The plan file's JSON form, the same on both sides: the launcher writes it, the helper reads it.

/// Reads one plan document. The error's message is the first problem followed by
/// " at line {} column {}"; keys that the plan or an operation does not declare are refused.
[[nodiscard]] Result<Plan> parse_plan(std::string_view bytes);

/// Appends the plan as compact JSON: "version" (always 1) then "ops"; each op starts with "op"
/// followed by its fields in order; `folder` and `icon` only when present, `seed` only when
/// true. The text is exactly what the launcher stores as the plan file and hashes.
void serialize_helper_plan(const Plan& plan, std::string& out);
/// The same for a plan of these operations.
void serialize_helper_plan(std::span<const Op> ops, std::string& out);
/// Appends one operation as the plan file holds it.
void serialize_helper_op(const Op& op, std::string& out);

/// Appends one kept file as the plan's install lists it.
void serialize_kept_file(const KeptFile& kept, std::string& out);

/// The kind's name as written under "op" ("place", "remove_empty_dirs", ...).
std::string_view op_kind(const Op& op);

}  // namespace lt::helper
