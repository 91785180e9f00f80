#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"

namespace lt::links {

/// The product word: the URL scheme of the launcher's links, compared ignoring ASCII case.
inline constexpr std::string_view scheme = "loomtide";

/// Where a navigation link leads.
struct LinkTarget {
    enum class Kind { library_view, updates, product_page, unknown_product };
    Kind kind = Kind::library_view;
    std::string slug;  // only for product_page

    static LinkTarget library_view() { return {Kind::library_view, {}}; }
    static LinkTarget updates() { return {Kind::updates, {}}; }
    static LinkTarget product_page(std::string slug) { return {Kind::product_page, std::move(slug)}; }
    static LinkTarget unknown_product() { return {Kind::unknown_product, {}}; }

    bool operator==(const LinkTarget&) const = default;
};

/// The link object the front-end receives: {"kind":"library"}, {"kind":"updates"},
/// {"kind":"product","slug":...} or {"kind":"unknown_product"}.
std::string link_target_json(const LinkTarget& target);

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

/// What deep links need of the running application. The launcher implements it with the desktop
/// framework; tests use a fake.
class LinkHost {
public:
    virtual ~LinkHost() = default;
    /// Runs `task` on the asynchronous runtime; nobody waits for it.
    virtual void spawn(std::function<void()> task) = 0;
    /// Runs `fn` on the main thread; false when the event loop is gone.
    virtual bool post_to_main(std::function<void()> fn) = 0;
    /// Creates the main window or brings it forward. Main thread only.
    virtual void show_main_window() = 0;
    /// Emits `event` with a JSON payload to the window "main". Main thread only.
    virtual Result<void> emit_to_main(std::string_view event, std::string_view payload_json) = 0;
    /// Starts the browser sign-in that a return link completes; runs as a task of its own.
    virtual void sign_in_from_link(std::string code, std::string state) = 0;
    virtual PendingLink& pending_link() = 0;
};

/// Acts on one incoming link: a sign-in return link starts the sign-in; a navigation link becomes
/// the pending link and the front-end is told with the event "link"; anything else is logged.
void handle_link(LinkHost& host, std::string_view text);

/// Hands the links the process was started with to handle_link, in order; a failure to read them
/// is logged and start-up goes on.
void handle_launch_links(LinkHost& host, const Result<std::vector<std::string>>& links);

/// The handler of "deep-link://new-url": `payload` is a JSON array of absolute URL texts, each
/// handed to handle_link in order. A payload that does not read is ignored without a log line.
void on_deep_link_urls(LinkHost& host, std::string_view payload);

/// Shows the main window, then emits "link" with no payload; posted to the main thread after each
/// navigation link.
void notify_link(LinkHost& host);

}  // namespace lt::links
