#pragma once

#include <string>
#include <string_view>

namespace lt::logging {

/// Replaces what may be a secret so that `text` can be logged or shared: the query of every URL
/// (from its '?' up to the next white space, quote or bracket), the value after a sensitive key
/// ("password: x", "token=x"), the word after "Bearer " and long key-like words. Works on
/// characters and words, not on any one format. Hands `text` back untouched when nothing
/// matched. Pure; any thread.
std::string redact_secrets(std::string text);

/// True for the key words whose value is a secret ("password", "token", "api_key", ...),
/// compared without ASCII letter case and as whole words.
bool is_sensitive_key(std::string_view word);

/// True when `text` holds an ASCII upper-case letter, a lower-case letter and a digit.
bool has_mixed_case_and_digit(std::string_view text);

}  // namespace lt::logging
