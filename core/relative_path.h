#pragma once

// The one rule for relative paths that come from outside: build paths and product slugs in the
// launcher, the paths of plan operations in the helper, file names in the publish tool. All
// three apply it, so that no path one of them accepts is refused by another after a download.

#include <optional>
#include <string_view>

namespace lt {

/// Why a text is no plain relative path.
enum class PathFault {
    length,     // empty, or longer than 1,024 bytes
    not_plain,  // starts with '/', holds a control character (U+0000 to U+001F, U+007F to
                // U+009F), a '\' or a ':', or isn't valid UTF-8
    component,  // an empty, "." or ".." component, one longer than 255 bytes (no file system
                // here takes it), or one with the shape of the helper's temporary files, which
                // its sweep deletes as a dead run's leftovers
};

/// The first rule `path` breaks, in the order above; none for a plain relative path.
std::optional<PathFault> relative_path_fault(std::string_view path);

/// Whether a name has the shape of the helper's temporary files: "." + a name + ".loomtide-" +
/// 12 lower-case hex digits + "-" + decimal digits + ".part".
bool is_temp_part_name(std::string_view name);

}  // namespace lt
