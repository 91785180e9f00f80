#include "desktop/invoke.h"

#include "core/json/writer.h"

namespace lt::desktop {

std::string json_string(std::string_view text) {
    std::string out;
    json::append_escaped(out, text);
    return out;
}

Responder::Responder(std::function<void(bool, std::string)> finish) : finish_(std::move(finish)) {}

Responder::~Responder() {
    settle(false, json_string("the command ended without an answer"));
}

bool Responder::settle(bool ok, std::string json) {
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
