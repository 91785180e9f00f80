// Events: native listeners and page listeners, and delivery on the main thread (a page listener
// is run by evaluating a call of its callback in its view).

#include <fmt/format.h>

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
}

void GtkApp::drop_page_listeners(WebKitWebView* view) {
    std::erase_if(listeners_, [&](const Listener& l) { return l.view == view; });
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
    for (const auto& l : matching) {
        if (l.native) {
            l.native(payload);
            continue;
        }
        // The payload was checked to be JSON when it was emitted.
        std::string record;
        json::Writer w(record, json::Style::compact);
        w.begin_object();
        w.key("event");
        w.string(event);
        w.key("id");
        w.u64(l.id);
        w.key("payload");
        w.raw(payload);
        w.end_object();
        std::string script =
            fmt::format("window.__lt && window.__lt.__run({}, {})", l.handler, record);
        webkit_web_view_evaluate_javascript(l.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
}

// The asset server

}  // namespace lt::desktop::gtk
