#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/config/assets.h"
#include "client/config/permissions.h"
#include "core/build_info.h"
#include "core/result.h"
#include "core/semver.h"

namespace lt::config {

inline constexpr std::string_view product_display_name = "Loomtide";
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: http://ipc.localhost";
/// Base64 of the minisign public key file that verifies launcher updates. The secret half
/// belongs to the release process and never enters the repository.
inline constexpr std::string_view updater_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTMyMzEyRjFBOEE1Njc5QQpSV1NhWjZXbzhS"
    "SWpFMUhPczJlTEdQK2tjdTVTMDhVWEVtaVpGS1Z4bnBJdWI2Z3BDeU5VU1VvWgo=";

using SemVer = lt::SemVer;

/// The application configuration compiled into the launcher: what the launcher reads of it at
/// run time. Icons, the helper program and the front-end folder are the build's business.
struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string csp;

    // The plug-in components' settings.
    std::vector<std::string> deep_link_schemes;
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

/// RGBA pixels, row by row: the framework's icon.
using WindowIcon = desktop::Icon;

/// Everything the framework is given when the application is built. Read-only once built.
struct AppContext {
    AppConfig config;
    PackageInfo package;
    std::optional<WindowIcon> default_window_icon;
    PermissionSet permissions;
    EmbeddedAssets assets;

    Result<Asset> get_asset(std::string_view path) const {
        return config::get_asset(assets, config.csp, path);
    }
};

AppConfig make_app_config();

/// Builds the context from the compiled-in values and `assets`. A broken constant (a version
/// that is not a semantic version) ends the program.
AppContext build_app_context(EmbeddedAssets assets);

/// Runs build_app_context on a thread of its own with an 8 MiB stack and waits for it. A thread
/// that cannot be started ends the program ("unable to create thread with 8MiB stack"); a
/// failure inside the thread writes a line to standard error and exits with 101.
AppContext build_app_context_on_thread(EmbeddedAssets assets);

/// The default window icon drawn at `size` pixels square (32 when `size` is not positive).
std::optional<WindowIcon> load_default_window_icon(int size = 32);

}  // namespace lt::config
