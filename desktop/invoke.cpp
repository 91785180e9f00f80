/*
 * Helpers for command calls: a bounded count of a JSON array body's top-level elements, quoting
 * text as a JSON string, and a Responder that finishes a call exactly once.
 */
#include "desktop/invoke.h"

#include "core/json/writer.h"

namespace lt::desktop {

// Scans the text without parsing it, skipping string contents and their escapes and tracking
// bracket depth. Only commas at depth 1 count; a body that does not start with '[' gives false.
bool more_elements_than(std::string_view body, std::size_t limit) {
    std::size_t at = body.find_first_not_of(" \t\r\n");
    if (at == std::string_view::npos || body[at] != '[')
        return false;
    std::size_t depth = 0, elements = 0;
    bool in_string = false, escaped = false, empty = true;
    for (std::size_t i = at; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                ++depth;
                break;
            case ']':
            case '}':
                // Closing the outer array gives commas plus one unless it was empty. For example,
                // "[1,2]" with limit 2 gives 1+1=2, which is not more than 2.
                if (--depth == 0)
                    return elements + (empty ? 0 : 1) > limit;
                break;
            case ',':
                // With limit 2, a second top-level comma already proves a third element, so the
                // scan stops early.
                if (depth == 1 && ++elements >= limit)
                    return true;  // the next element is one too many
                break;
            case ' ':
            case '\t':
            case '\r':
            case '\n':
                continue;
            default:
                break;
        }
        // Whitespace skips this test, and the closing bracket returns before reaching it, so "[ ]"
        // stays empty.
        if (depth >= 1 && i > at)
            empty = false;
    }
    // An array that never closes gives false.
    return false;
}

std::string json_string(std::string_view text) {
    std::string out;
    json::append_escaped(out, text);
    return out;
}

Responder::Responder(std::function<void(bool, std::string)> finish) : finish_(std::move(finish)) {}

// A responder dropped before it answered rejects the call; once it has settled, this does nothing.
Responder::~Responder() {
    settle(false, json_string("the command ended without an answer"));
}

bool Responder::settle(bool ok, std::string json) {
    // Only the first settle calls finish_; every later resolve or reject returns false.
    if (settled_.exchange(true))
        return false;
    if (finish_)
        finish_(ok, std::move(json));
    return true;
}

void Responder::resolve(std::string json) {
    settle(true, std::move(json));
}

void Responder::reject(std::string json) {
    settle(false, std::move(json));
}

void Responder::reject_text(std::string_view text) {
    settle(false, json_string(text));
}

}  // namespace lt::desktop
