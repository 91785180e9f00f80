#pragma once

// The refusal of other content over a file another install lists, worded once for the
// launcher's planning (another product of the account) and the helper's run (another account).

#include <string>
#include <string_view>

namespace lt::helper {

/// "can't install {path}: {holder} has another file there."
inline std::string another_file_there(std::string_view path, std::string_view holder) {
    std::string text = "can't install ";
    text += path;
    text += ": ";
    text += holder;
    text += " has another file there.";
    return text;
}

}  // namespace lt::helper
