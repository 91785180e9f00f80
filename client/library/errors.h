#pragma once

// The errors that the library's commands share, each with the code the front-end acts on and
// its message. The same situation always reads the same, whichever command meets it.

#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace lt::library::errors {

inline constexpr std::string_view bad_product_code = "bad_product";
inline constexpr std::string_view not_installed_code = "not_installed";
inline constexpr std::string_view busy_code = "busy";
inline constexpr std::string_view daw_running_code = "daw_running";
inline constexpr std::string_view app_running_code = "app_running";

/// A slug that is not a product id (core/product_id.h).
inline Error bad_product() {
    return {std::string(bad_product_code), "invalid product id"};
}

inline Error not_installed() {
    return {std::string(not_installed_code), "not installed"};
}

/// A job is running or queued where the command needs none.
inline Error busy_downloading() {
    return {std::string(busy_code), "wait for the current download to finish first"};
}

/// An uninstall asked for while the product's own job runs: pausing it is the way out.
inline Error busy_with_own_download() {
    return {std::string(busy_code), "wait for the download to finish or pause it first"};
}

/// Nothing of a product is queued or stored while it is being uninstalled.
inline Error busy_uninstalling() {
    return {std::string(busy_code), "wait for the uninstall to finish first"};
}

inline Error already_uninstalling(std::string_view name) {
    return {std::string(busy_code), std::string(name) + " is already being uninstalled"};
}

/// A cancel of an uninstall, which runs to its end.
inline Error uninstall_cannot_stop(std::string_view name) {
    return {std::string(busy_code),
            std::string(name) + " is being uninstalled; that can't be stopped part-way"};
}

/// What a product in use is kept from; the refusal says which.
enum class Change { update, uninstall };

/// A running DAW (or plug-in host, by its display name) may have the plug-in loaded.
inline Error daw_running(std::string_view daw, std::string_view product, Change change) {
    std::string message = "Quit " + std::string(daw);
    if (change == Change::update)
        message +=
            " first: " + std::string(product) + " can't be updated while a DAW may have it loaded.";
    else
        message += " before uninstalling " + std::string(product) + ".";
    return {std::string(daw_running_code), std::move(message)};
}

/// The product's application is open.
inline Error app_running(std::string_view product, Change change) {
    return {std::string(app_running_code),
            "Quit " + std::string(product) +
                (change == Change::update ? " before updating it." : " before uninstalling it.")};
}

}  // namespace lt::library::errors
