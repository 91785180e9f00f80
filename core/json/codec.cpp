/*
 * Builds the rejection message for an unreadable command argument from its key, command and
 * reason.
 */
#include "core/json/codec.h"

namespace lt::json {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += message;
    return out;
}

}  // namespace lt::json
