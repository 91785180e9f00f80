// Events: native listeners and page listeners, and delivery on the main thread (a page listener
// is run by evaluating a call of its callback in its view).
//
// A page listener is handed one event at a time: the next script goes out once the page has run
// the one before. A page that falls behind (a burst of jobs sends many snapshots a second) thus
// never builds up a backlog of scripts to work through before it can answer anything else; while
// it is busy, a newer event of a merged kind (one whose payload is a whole state) replaces the
// one still waiting, so each listener is handed the newest state and every other event in order.
// A script the page never says it ran holds the line up only so long: then the next goes out
// (a state it may have missed comes again with the next of its kind).

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/log.h"
#include "desktop/gtk_app.h"
#include "desktop/invoke.h"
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
    drop_outbox(id);
}

void GtkApp::drop_page_listeners(WebKitWebView* view) {
    std::erase_if(listeners_, [&](const Listener& l) { return l.view == view; });
    // A script already handed over still completes; its completion finds no outbox and is
    // ignored.
    std::vector<std::uint64_t> gone;
    for (const auto& [listener, box] : outboxes_)
        if (box.view == view)
            gone.push_back(listener);
    for (std::uint64_t listener : gone) drop_outbox(listener);
}

void GtkApp::drop_outbox(std::uint64_t listener) {
    auto at = outboxes_.find(listener);
    if (at == outboxes_.end())
        return;
    for (guint source : {at->second.overdue, at->second.resting})
        if (source != 0)
            g_source_remove(source);
    outboxes_.erase(at);
    send_held_answers();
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
    ++deliveries_;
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
        box.line.push({event, shared}, merged, deliveries_);
        send_next(l.id);
    }
}

namespace {

// How long a page may take to say it ran an event's script before the next goes out all the
// same. A busy page runs each within a second or two; a script WebKit never completes would
// otherwise stop the listener's events for good.
constexpr guint unacknowledged_after_seconds = 10;

struct InFlight {
    GtkApp* app;
    std::uint64_t listener;
    std::uint64_t number;
};

}  // namespace

void GtkApp::send_next(std::uint64_t listener) {
    auto at = outboxes_.find(listener);
    if (at == outboxes_.end())
        return;
    Outbox& box = at->second;
    const auto now = EventLine::Clock::now();
    auto next = box.line.take(now);
    if (!next) {
        if (auto due = box.line.due(); due && box.resting == 0) {
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
            box.resting = g_timeout_add_full(
                G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(wait.count(), 1)),
                &GtkApp::on_rested, new InFlight{this, listener, 0},
                [](gpointer data) { delete static_cast<InFlight*>(data); });
        }
        return;
    }
    auto& [number, d] = *next;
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
    // The record goes over as a string for JSON.parse rather than as a literal: the page's
    // script engine takes a large object literal (a library state is ~90 KB) many times longer
    // to compile and run than JSON.parse takes to read the same text.
    std::string script = fmt::format("window.__lt && window.__lt.__run({}, JSON.parse({}))",
                                     box.handler, json_string(record));
    box.overdue =
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, unacknowledged_after_seconds,
                                   &GtkApp::on_overdue, new InFlight{this, listener, number},
                                   [](gpointer data) { delete static_cast<InFlight*>(data); });
    webkit_web_view_evaluate_javascript(box.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        &GtkApp::on_delivered,
                                        new InFlight{this, listener, number});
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
    if (at == sent->app->outboxes_.end() || !at->second.line.end(sent->number))
        return;
    if (guint overdue = std::exchange(at->second.overdue, 0U); overdue != 0)
        g_source_remove(overdue);
    sent->app->send_held_answers();
    sent->app->send_next(sent->listener);
}

gboolean GtkApp::on_overdue(gpointer data) {
    const auto* sent = static_cast<const InFlight*>(data);
    auto at = sent->app->outboxes_.find(sent->listener);
    if (at == sent->app->outboxes_.end())
        return G_SOURCE_REMOVE;
    // This source ends with the return; the next send may start one of its own.
    at->second.overdue = 0;
    if (at->second.line.end(sent->number)) {
        LT_LOG_WARN(framework_log_target,
                    "a page listener did not run its event within {} s; handing it the next",
                    unacknowledged_after_seconds);
        sent->app->send_held_answers();
        sent->app->send_next(sent->listener);
    }
    return G_SOURCE_REMOVE;
}

gboolean GtkApp::on_rested(gpointer data) {
    const auto* rested = static_cast<const InFlight*>(data);
    auto at = rested->app->outboxes_.find(rested->listener);
    if (at == rested->app->outboxes_.end())
        return G_SOURCE_REMOVE;
    at->second.resting = 0;
    rested->app->send_next(rested->listener);
    return G_SOURCE_REMOVE;
}

bool GtkApp::events_ahead(WebKitWebView* view, std::uint64_t asked, std::uint64_t through) const {
    return std::ranges::any_of(outboxes_, [&](const auto& entry) {
        return entry.second.view == view && entry.second.line.holds(asked, through);
    });
}

void GtkApp::answer_after_events(WebKitWebView* view, std::uint64_t asked,
                                 std::function<void()> send) {
    const std::uint64_t through = deliveries_;
    if (!events_ahead(view, asked, through)) {
        send();
        return;
    }
    held_answers_.push_back({view, asked, through, std::move(send)});
    // The states it waits for go without their rest.
    std::vector<std::uint64_t> resting;
    for (auto& [listener, box] : outboxes_) {
        if (box.view != view || !box.line.holds(asked, through))
            continue;
        box.line.hurry();
        if (box.resting != 0) {
            g_source_remove(std::exchange(box.resting, 0U));
            resting.push_back(listener);
        }
    }
    for (std::uint64_t listener : resting) send_next(listener);
}

void GtkApp::send_held_answers() {
    std::vector<std::function<void()>> due;
    for (auto at = held_answers_.begin(); at != held_answers_.end();) {
        if (events_ahead(at->view, at->asked, at->through)) {
            ++at;
            continue;
        }
        due.push_back(std::move(at->send));
        at = held_answers_.erase(at);
    }
    for (auto& send : due) send();
}

// The asset server

}  // namespace lt::desktop::gtk
