#include "desktop/invoke.h"

#include "desktop/json_lite.h"

namespace lt::desktop {

Responder::Responder(std::function<void(bool, std::string)> finish) : finish_(std::move(finish)) {}

Responder::~Responder() {
    settle(false, json::quote("the command ended without an answer"));
}

bool Responder::settle(bool ok, std::string json) {
    if (settled_.exchange(true))
        return false;
    if (finish_)
        finish_(ok, std::move(json));
    return true;
}

void Responder::resolve(std::string json) { settle(true, std::move(json)); }

void Responder::reject(std::string json) { settle(false, std::move(json)); }

void Responder::reject_text(std::string_view text) { settle(false, json::quote(text)); }

}  // namespace lt::desktop
