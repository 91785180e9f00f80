#pragma once

// The few JSON pieces the framework reads and writes itself (command arguments of its own
// plug-ins, event payload wrapping). Not a general JSON library.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lt::desktop::json {

/// A JSON string literal for `text` (quotes included); also safe inside a script.
std::string quote(std::string_view text);

/// Whether `text` is one complete JSON value (surrounding white space allowed).
bool is_valid(std::string_view text);

/// The members of a JSON object as their raw value texts; none when `text` is not an object.
std::optional<std::map<std::string, std::string, std::less<>>> object_members(std::string_view text);

/// The value of a JSON string literal; none for any other value.
std::optional<std::string> string_value(std::string_view raw);

/// The value of a JSON number that is a whole number in range; none otherwise.
std::optional<long long> integer_value(std::string_view raw);

}  // namespace lt::desktop::json
