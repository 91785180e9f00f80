// Events: native listeners and page listeners, and delivery on the main thread (a page listener
// is run by evaluating a call of its callback in its view).
//
// A page listener is handed one event at a time: the next script goes out once the page has run
// the one before. A page that falls behind (a burst of jobs sends many snapshots a second) thus
// never builds up a backlog of scripts to work through before it can answer anything else; while
// it is busy, a newer event of a merged kind (one whose payload is a whole state) replaces the
// one still waiting, so each listener is handed the newest state and every other event in order.

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/json/json.h"
#include "core/log.h"
#include "desktop/gtk_app.h"
#include "desktop/plugins.h"

namespace lt::desktop::gtk {

void GtkApp::emit(std::string_view event, std::string payload) {
    emit_impl(std::nullopt, std::string(event), std::move(payload));
}

void GtkApp::emit_to(std::string_view label, std::string_view event, std::string payload) {
    emit_impl(std::string(label), std::string(event), std::move(payload));
}

std::uint64_t GtkApp::listen(std::string event, std::function<void(const std::string&)> handler) {
    Listener l;
    l.id = next_listener_++;
    l.event = std::move(event);
    l.native = std::move(handler);
    listeners_.push_back(std::move(l));
    return listeners_.back().id;
}

void GtkApp::unlisten(std::uint64_t id) {
    std::erase_if(listeners_, [&](const Listener& l) { return l.id == id; });
}

std::uint64_t GtkApp::listen_in_page(std::string event, std::optional<std::string> target,
                                     WebKitWebView* view, long long handler) {
    Listener l;
    l.id = next_listener_++;
    l.event = std::move(event);
    l.target = std::move(target);
    l.view = view;
    l.handler = handler;
    listeners_.push_back(std::move(l));
    return listeners_.back().id;
}

void GtkApp::unlisten_in_page(std::uint64_t id) {
    std::erase_if(listeners_, [&](const Listener& l) { return !l.native && l.id == id; });
    outboxes_.erase(id);
}

void GtkApp::drop_page_listeners(WebKitWebView* view) {
    std::erase_if(listeners_, [&](const Listener& l) { return l.view == view; });
    // A script already handed over still completes; its completion finds no outbox and is
    // ignored.
    std::erase_if(outboxes_, [&](const auto& entry) { return entry.second.view == view; });
}

void GtkApp::emit_impl(std::optional<std::string> target, std::string event, std::string payload) {
    if (!json::Value::parse(payload)) {
        // The payload becomes part of a script: anything but JSON is dropped.
        LT_LOG_ERROR(framework_log_target, "dropped event `{}`: its payload is not JSON", event);
        return;
    }
    if (is_main_thread()) {
        deliver(target, event, payload);
        return;
    }
    post_to_main([this, target = std::move(target), event = std::move(event),
                  payload = std::move(payload)] { deliver(target, event, payload); });
}

void GtkApp::deliver(const std::optional<std::string>& target, const std::string& event,
                     const std::string& payload) {
    std::vector<Listener> matching;
    for (const auto& l : listeners_)
        if (l.event == event && (!target || !l.target || *l.target == *target))
            matching.push_back(l);
    const bool merged = std::ranges::find(ctx_.merged_events, event) != ctx_.merged_events.end();
    std::shared_ptr<const std::string> shared;
    for (const auto& l : matching) {
        if (l.native) {
            l.native(payload);
            continue;
        }
        if (!shared)
            shared = std::make_shared<const std::string>(payload);
        Outbox& box = outboxes_[l.id];
        box.view = l.view;
        box.handler = l.handler;
        if (merged)
            std::erase_if(box.queue, [&](const Outbox::Delivery& d) { return d.event == event; });
        box.queue.push_back({event, shared});
        send_next(l.id);
    }
}

namespace {

struct InFlight {
    GtkApp* app;
    std::uint64_t listener;
};

}  // namespace

void GtkApp::send_next(std::uint64_t listener) {
    auto at = outboxes_.find(listener);
    if (at == outboxes_.end() || at->second.busy || at->second.queue.empty())
        return;
    Outbox& box = at->second;
    Outbox::Delivery d = std::move(box.queue.front());
    box.queue.pop_front();
    // The payload was checked to be JSON when it was emitted.
    std::string record;
    json::Writer w(record, json::Style::compact);
    w.begin_object();
    w.key("event");
    w.string(d.event);
    w.key("id");
    w.u64(listener);
    w.key("payload");
    w.raw(*d.payload);
    w.end_object();
    std::string script =
        fmt::format("window.__lt && window.__lt.__run({}, {})", box.handler, record);
    box.busy = true;
    webkit_web_view_evaluate_javascript(box.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        &GtkApp::on_delivered, new InFlight{this, listener});
}

void GtkApp::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<InFlight> sent(static_cast<InFlight*>(data));
    // A failed script (a handler that threw, a page going away) counts as run all the same.
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (error != nullptr)
        g_error_free(error);
    // Listener ids are never used again: an outbox gone with its listener stays gone.
    auto at = sent->app->outboxes_.find(sent->listener);
    if (at == sent->app->outboxes_.end())
        return;
    at->second.busy = false;
    sent->app->send_next(sent->listener);
}

// The asset server

}  // namespace lt::desktop::gtk
