#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace lt::desktop {

class AppHandle;

/// `text` as a JSON string literal (for answers and payloads that are one text).
std::string json_string(std::string_view text);

/// The most calls one batch request may carry; the page's bridge sends longer runs as several.
inline constexpr std::size_t max_batch_calls = 1024;

/// Whether the JSON array `body` has more than `limit` elements, told by one pass over its
/// text before anything is parsed (a hostile page's body of millions of empty objects is never
/// built into values). Only the top level counts; what isn't an array says false.
bool more_elements_than(std::string_view body, std::size_t limit);

/// The answer channel of one command call. Settled exactly once, from any thread: the first
/// resolve or reject wins and later ones are dropped. A responder dropped unanswered rejects
/// the call, so the page's promise never hangs on a lost answer.
class Responder {
public:
    /// `finish(ok, json)` delivers the answer; it must be callable from any thread.
    explicit Responder(std::function<void(bool ok, std::string json)> finish);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    /// Settles with a JSON value (its text).
    void resolve(std::string json);
    /// Rejects with a JSON value (an error record's text, or a quoted string).
    void reject(std::string json);
    /// Rejects with a plain text (sent as a JSON string).
    void reject_text(std::string_view text);
    bool settled() const { return settled_.load(); }

private:
    bool settle(bool ok, std::string json);

    std::function<void(bool, std::string)> finish_;
    std::atomic<bool> settled_{false};
};

/// One command call from a page.
struct Invoke {
    std::string command;  ///< the full name as sent ("install_product", "plugin:app|version")
    json::Value args;     ///< the arguments object, read once by the bridge
    std::string window;   ///< label of the calling window
    std::string webview;  ///< label of the calling web view
    std::shared_ptr<Responder> responder;

    void resolve(std::string json) const { responder->resolve(std::move(json)); }
    void reject(std::string json) const { responder->reject(std::move(json)); }
    void reject_text(std::string_view text) const { responder->reject_text(text); }
};

/// The application's command handler: true when it takes the call (and answers it now or
/// later, from any thread); false leaves it to the framework, which rejects it with
/// "Command {} not found". Called on the main thread.
using CommandHandler = std::function<bool(AppHandle& app, Invoke& call)>;

}  // namespace lt::desktop
