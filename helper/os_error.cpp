#include "helper/os_error.h"

#include <cstring>
#include <system_error>

#include "core/text.h"

namespace lt::helper {

std::string system_message(int err) {
    return std::generic_category().message(err);
}

std::string os_error_text(int err) {
    return system_message(err) + " (os error " + std::to_string(err) + ")";
}

std::string with_system(std::string_view text, int err) {
    return std::string(text) + ": " + system_message(err);
}

std::string shown(const std::filesystem::path& path) {
    return lossy_utf8_per_byte(path.native());
}

}  // namespace lt::helper
