/*
 * Turns incoming link texts into one of four readings and acts on each: a sign-in return link goes
 * to the sign-in callback, a navigation link is stored in the PendingLink slot and announced to
 * the front-end, and malformed or foreign texts are only logged. read_link trims the text and
 * tries the strict sign-in reading first. It falls back to the navigation reading only when the
 * sign-in reading does not claim the link. handle_link stores the target before it schedules the
 * "link" event, so the front-end finds the link when it hears the event. Launch arguments and
 * forwarded JSON payloads both reach handle_link one link at a time, in order.
 */
#include "client/links/links.h"

#include <cstdint>
#include <utility>

#include "core/ascii.h"
#include "core/json/json.h"
#include "core/log.h"
#include "core/product_id.h"
#include "core/text.h"

namespace lt::links {
namespace {

constexpr std::string_view log_target = "client_lib::links";
// Upper bound on a whole link, checked by both readings: a 512-byte link passes, 513 bytes do not.
constexpr std::size_t max_link_bytes = 512;

// Why read_sign_in gave no SignInLink: not_claimed lets read_link try the navigation reading,
// malformed ends the reading there.
enum class SignIn { not_claimed, malformed };

// The sign-in reading: claims "loomtide:[//]auth[/...]?code=..&state=.." links.
std::variant<SignIn, SignInLink> read_sign_in(std::string_view link) {
    // A foreign scheme is not claimed here; the navigation reading then rejects it too, giving
    // InvalidLink.
    auto colon = link.find(':');
    if (colon == std::string_view::npos || !equals_ascii_nocase(link.substr(0, colon), scheme))
        return SignIn::not_claimed;
    std::string_view rest = link.substr(colon + 1);
    if (rest.starts_with("//"))
        rest.remove_prefix(2);
    auto question = rest.find('?');
    std::string_view path = rest.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
    while (path.ends_with('/')) path.remove_suffix(1);
    if (!equals_ascii_nocase(path, "auth"))
        return SignIn::not_claimed;

    // The length and control-character checks run only after the path claims the link, so an
    // over-long auth link reads as malformed, not invalid.
    if (link.size() > max_link_bytes || has_control(link))
        return SignIn::malformed;
    // The fragment is cut before splitting, so "#fragment&lang=en" adds no parameters.
    query = query.substr(0, query.find('#'));
    std::optional<std::string_view> code;
    std::optional<std::string_view> state;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty pieces from "&&" or a leading or trailing '&' are skipped, not rejected.
        if (piece.empty())
            continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            return SignIn::malformed;
        std::string_view name = piece.substr(0, eq);
        std::string_view value = piece.substr(eq + 1);
        // Names match exactly and with case. Any other name, or a second code or state, makes the
        // whole link malformed. Values are taken raw, without percent-decoding, and a '%' then
        // fails the token check.
        std::optional<std::string_view>* slot = name == "code"    ? &code
                                                : name == "state" ? &state
                                                                  : nullptr;
        if (!slot || *slot)
            return SignIn::malformed;
        *slot = value;
    }
    if (!code || !state || !is_valid_link_token(*code) || !is_valid_link_token(*state))
        return SignIn::malformed;
    return SignInLink{std::string(*code), std::string(*state)};
}

std::optional<LinkTarget> read_navigation(std::string_view link) {
    if (link.empty() || link.size() > max_link_bytes || has_control(link))
        return std::nullopt;
    auto colon = link.find(':');
    if (colon == std::string_view::npos || !equals_ascii_nocase(link.substr(0, colon), scheme))
        return std::nullopt;
    std::string_view rest = link.substr(colon + 1);
    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    if (path.starts_with("//"))
        path.remove_prefix(2);

    std::vector<std::string_view> segments;
    // Splits on every '/' and keeps empty segments, so segments always has at least one entry.
    // Example: "product/" gives {"product", ""}, and "/product/x" gives a leading empty segment
    // that falls to the library.
    for (std::size_t start = 0;;) {
        auto slash = path.find('/', start);
        segments.push_back(
            path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    // Only the first segment is case-folded. The product id keeps its case, so "product/Example"
    // fails is_product_id.
    std::string first = ascii_lowered(segments[0]);
    if (first == "product") {
        // Exactly two segments are needed. "product", "product/" and "product/x/" all give
        // unknown_product, never the library.
        if (segments.size() != 2 || !is_product_id(segments[1]))
            return LinkTarget{LinkTarget::Kind::unknown_product, {}};
        // Links written before the product was renamed still reach it.
        if (segments[1] == "guild")
            return LinkTarget{LinkTarget::Kind::product, "tandrel"};
        return LinkTarget{LinkTarget::Kind::product, std::string(segments[1])};
    }
    if (first == "updates")
        return LinkTarget{LinkTarget::Kind::updates, {}};
    // Every other first segment, the empty one included, opens the library.
    return LinkTarget{LinkTarget::Kind::library, {}};
}

// An absolute URL as the deep-link intake writes it: a scheme (a letter, then letters, digits,
// '+', '-' or '.') in lower case, a ':' and the rest. None for anything else.
std::optional<std::string> normalized_url(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || !is_url_scheme(text.substr(0, colon)))
        return std::nullopt;
    // Only the scheme is lowered; the text from ':' on is copied unchanged.
    return ascii_lowered(text.substr(0, colon)) + std::string(text.substr(colon));
}

// Text for log lines; unknown_product has no slug to show, so it gets a fixed placeholder.
std::string describe(const LinkTarget& target) {
    switch (target.kind) {
        case LinkTarget::Kind::library:
            return fmt::format("{}://library", scheme);
        case LinkTarget::Kind::updates:
            return fmt::format("{}://updates", scheme);
        case LinkTarget::Kind::product:
            return fmt::format("{}://product/{}", scheme, target.slug);
        case LinkTarget::Kind::unknown_product:
            break;
    }
    return fmt::format("{}://product/(invalid slug)", scheme);
}

}  // namespace

void PendingLink::put(LinkTarget target) {
    // Overwrites any link not yet taken; only the newest survives.
    slot_.with([&](std::optional<LinkTarget>& slot) { slot = std::move(target); });
}

std::optional<LinkTarget> PendingLink::take() {
    // The exchange leaves the slot empty, so a link is handed out at most once.
    return slot_.with(
        [](std::optional<LinkTarget>& slot) { return std::exchange(slot, std::nullopt); });
}

std::optional<LinkTarget> take_pending_link(PendingLink& pending) {
    return pending.take();
}

bool is_valid_link_token(std::string_view text) {
    // Both bounds are inclusive: 16 and 128 pass, 15 and 129 fail. Each byte is checked on its
    // own, so any non-ASCII byte fails.
    if (text.size() < 16 || text.size() > 128)
        return false;
    for (char c : text)
        if (!is_ascii_alnum(c) && c != '-' && c != '_')
            return false;
    return true;
}

LinkReading read_link(std::string_view text) {
    // The text is trimmed once here, so both readings see the same link.
    std::string_view link = trim_white(text);
    auto sign_in = read_sign_in(link);
    if (auto* found = std::get_if<SignInLink>(&sign_in))
        return std::move(*found);
    // A claimed but malformed sign-in link never falls through to the navigation reading.
    if (std::get<SignIn>(sign_in) == SignIn::malformed)
        return MalformedSignInLink{};
    if (auto target = read_navigation(link))
        return std::move(*target);
    return InvalidLink{};
}

void notify_link(AppHost& host) {
    host.show_main_window();
    host.emit("link", "null");
}

void handle_link(const LinkServices& links, std::string_view text) {
    LinkReading reading = read_link(text);
    if (auto* sign_in = std::get_if<SignInLink>(&reading)) {
        LT_LOG_INFO(log_target, "opening link {}://auth (browser sign-in)", scheme);
        links.sign_in(std::move(*sign_in));
        return;
    }
    if (std::holds_alternative<MalformedSignInLink>(reading)) {
        LT_LOG_WARN(log_target, "ignored a malformed {}://auth link", scheme);
        return;
    }
    if (std::holds_alternative<InvalidLink>(reading)) {
        LT_LOG_WARN(log_target, "ignored a link that isn't a valid {}:// link", scheme);
        return;
    }
    auto& target = std::get<LinkTarget>(reading);
    LT_LOG_INFO(log_target, "opening link {}", describe(target));
    // The link is stored before the event is scheduled. When two links come quickly, the second
    // replaces the first, but both events still fire.
    links.pending.put(std::move(target));
    AppHost& host = links.host;
    // The window is touched only on the main thread: a spawned task posts notify_link there. The
    // lambdas hold host by reference, which is why LinkServices must outlive them.
    host.spawn([&host] { host.post_to_main([&host] { notify_link(host); }); });
}

void on_deep_link_urls(const LinkServices& links, std::string_view payload) {
    auto texts = json::from_json<std::vector<std::string>>(payload);
    if (!texts)
        return;
    std::vector<std::string> urls;
    // Every text is normalized before any link is handled. One entry that is not an absolute URL
    // drops the whole payload, and none of its links is acted on.
    for (const auto& text : *texts) {
        auto url = normalized_url(text);
        if (!url)
            return;
        urls.push_back(std::move(*url));
    }
    for (const auto& url : urls) handle_link(links, url);
}

void handle_launch_links(const LinkServices& links, const Result<std::vector<std::string>>& texts) {
    // On a read failure, only a warning is logged and no link is handled.
    if (!texts) {
        LT_LOG_WARN(log_target, "couldn't read the launch link: {}", texts.error().message);
        return;
    }
    for (const auto& link : *texts) handle_link(links, link);
}

}  // namespace lt::links
