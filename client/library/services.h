#pragma once

#include <functional>

#include "client/api/api_client.h"
#include "client/library/library.h"
#include "core/app_host.h"
#include "platform/credentials.h"

namespace lt::library {

/// What the library's work reaches besides the library: the application, the release server and
/// the stored session. Made once the library is open; the references outlive every user, and
/// each kind of work adds its own settings to it.
struct Services {
    AppHost& app;
    Library& library;
    const api::ApiClient& api;
    platform::CredentialStore& credentials;
    /// Starts a detection run as a task of its own; nobody waits for it. May be empty.
    std::function<void()> start_detection = {};
};

}  // namespace lt::library
