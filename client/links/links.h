#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/model/payloads.h"
#include "core/app_host.h"
#include "core/guarded.h"
#include "core/result.h"

namespace lt::links {

/// The product word: the URL scheme of the launcher's links, compared ignoring ASCII case.
inline constexpr std::string_view scheme = "loomtide";

using model::LinkTarget;

/// The one link waiting for the front-end. A newer link replaces one not taken yet.
/// Thread-safe; its lock is held only to swap the value, never together with another.
class PendingLink {
public:
    void put(LinkTarget target);
    std::optional<LinkTarget> take();

private:
    Guarded<std::optional<LinkTarget>> slot_{"pending link lock"};
};

/// Body of the command take_pending_link: moves the waiting link out, leaving none.
std::optional<LinkTarget> take_pending_link(PendingLink& pending);

/// 16 to 128 characters, each an ASCII letter or digit, '-' or '_'.
bool is_valid_link_token(std::string_view text);

/// What a link text asks for, before anything is done about it.
struct SignInLink {
    std::string code;
    std::string state;
    bool operator==(const SignInLink&) const = default;
};
struct MalformedSignInLink {
    bool operator==(const MalformedSignInLink&) const = default;
};
struct InvalidLink {
    bool operator==(const InvalidLink&) const = default;
};
using LinkReading = std::variant<SignInLink, MalformedSignInLink, LinkTarget, InvalidLink>;

/// Reads one link text: the sign-in return link first, then the navigation reading.
LinkReading read_link(std::string_view text);

/// What acting on a link touches: the application, the pending-link slot and the browser
/// sign-in that a return link completes. The references must outlive every task started here.
struct LinkServices {
    AppHost& host;
    PendingLink& pending;
    /// Starts the sign-in that `link` completes, as a task of its own.
    std::function<void(SignInLink link)> sign_in;
};

/// Acts on one incoming link: a sign-in return link starts the sign-in; a navigation link becomes
/// the pending link and the front-end is told with the event "link"; anything else is logged.
void handle_link(const LinkServices& links, std::string_view text);

/// Hands the links the process was started with to handle_link, in order; a failure to read them
/// is logged and start-up goes on.
void handle_launch_links(const LinkServices& links, const Result<std::vector<std::string>>& texts);

/// The handler of "deep-link://new-url": `payload` is a JSON array of absolute URL texts, each
/// handed to handle_link in order. A payload that does not read is ignored without a log line.
void on_deep_link_urls(const LinkServices& links, std::string_view payload);

/// Shows the main window, then emits "link" with no payload; posted to the main thread after each
/// navigation link.
void notify_link(AppHost& host);

}  // namespace lt::links
