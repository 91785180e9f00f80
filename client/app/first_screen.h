#pragma once

// What the page draws before its script runs. The page holds a copy of the sign-in screen that
// stays hidden unless its root element is marked; the launcher marks the first page it serves
// when the credential store holds no session, read on a thread of its own while the web
// process starts.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/credentials.h"

namespace lt::app {

/// The attribute set on the page's root element when no session is stored.
inline constexpr std::string_view first_screen_attribute = R"( data-lt-first="sign-in")";

/// `page` with the sign-in mark on its root element; unchanged when it has no `<html` tag.
[[nodiscard]] std::string mark_sign_in_first(std::string page);

class FirstScreen {
public:
    /// Starts reading whether a session is stored. The store outlives this object.
    void start(platform::CredentialStore& store);

    /// The first page served goes through here: marked when the read found no session within
    /// `wait` of being asked. Later pages (a reload, after a sign-in perhaps) stay as they are.
    [[nodiscard]] std::string page(std::string html, std::chrono::milliseconds wait);

private:
    std::optional<std::future<bool>> signed_out_;
    std::jthread reader_;
    bool served_ = false;
};

}  // namespace lt::app
