// A program on the framework alone, for its GUI tests: one test page, a permission check of its
// own and a handful of test commands.
//
//   lt_desktop_test_app [--automation] [link]
//
// LT_TEST_IDENTIFIER replaces the identifier (separate test runs, separate instances).

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "core/json/json.h"
#include "core/log.h"
#include "desktop/app.h"
#include "desktop/plugins.h"
#include "desktop/test_app/test_page.h"
#include "platform/opener.h"

using namespace lt;
using namespace lt::desktop;

namespace {

// The content policy served with the test page: scripts and other content only from the page's own
// origin, and connections only to ipc:.
constexpr std::string_view test_policy = "default-src 'self'; script-src 'self'; connect-src ipc:";

// The plug-in commands the test page may call; every other one is refused.
const std::set<std::string, std::less<>> granted_commands = {
    "plugin:app|version",
    "plugin:app|name",
    "plugin:app|identifier",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:window|title",
    "plugin:window|start_dragging",
    "plugin:window|internal_toggle_maximize",
    "plugin:tray|new",  // granted, but no plug-in answers it
};

// What the test commands keep for the life of the process.
struct TestState {
    // Shared with the builder as a plug-in, so the commands below read the same launch links that
    // the plug-in handles.
    std::shared_ptr<DeepLink> deep_link =
        std::make_shared<DeepLink>(std::vector<std::string>{"loomtide"});
    std::shared_ptr<Clipboard> clipboard = std::make_shared<Clipboard>();
    // Atomic because record_call and calls_seen may run on different threads.
    std::atomic<int> calls{0};
    // Stands in for the launcher's active downloads: while set, closing is refused.
    std::atomic<bool> busy{false};
    std::mutex mutex;                          // guards the two lists
    std::vector<std::string> foreign_origins;  // of calls from content not the application's own
    std::vector<std::string> received_links;   // payloads of "deep-link://new-url"
};

// Decides how a command is dispatched. A caller that is not local is recorded and always refused.
// A local name without "plugin:" is the application's own command. Any other name needs a '|' and
// an entry in granted_commands.
Verdict judge(TestState& state, std::string_view name, const Caller& caller) {
    if (!caller.local) {
        std::scoped_lock lock(state.mutex);
        state.foreign_origins.emplace_back(caller.url);
    }
    Verdict v;
    // A local name such as "echo" skips the grant list entirely, so handle() sees every own
    // command.
    if (caller.local && !name.starts_with("plugin:")) {
        v.kind = Verdict::Kind::own;
        v.command = std::string(name);
        return v;
    }
    auto bar = name.find('|');
    // The refusal path sets only the refusal text; kind, plugin and command keep Verdict's
    // defaults.
    if (!caller.local || bar == std::string_view::npos || !granted_commands.contains(name)) {
        v.refusal = fmt::format("Command {} not allowed by ACL", name);
        return v;
    }
    v.kind = Verdict::Kind::plugin;
    // 7 is the length of "plugin:". For "plugin:window|title", bar is 13, so plugin is substr(7,
    // 6) = "window" and command is "title".
    v.plugin = std::string(name.substr(7, bar - 7));
    v.command = std::string(name.substr(bar + 1));
    return v;
}

Context make_context(TestState& state) {
    Context c;
    // An unset variable falls back to "lt.desktop-test", so test runs that share no
    // LT_TEST_IDENTIFIER share one identifier.
    const char* id = std::getenv("LT_TEST_IDENTIFIER");
    c.identifier = id ? id : "lt.desktop-test";
    c.product_name = "Loomtide";
    c.version = LT_TEST_APP_VERSION;
    // Only "/" and "/index.html" are served, both as the test page with its policy; any other path
    // fails with asset_not_found.
    c.assets = [](std::string_view path) -> Result<Asset> {
        if (path != "/" && path != "/index.html")
            return fail("asset_not_found", fmt::format("asset not found: {}", path));
        return Asset{std::string(test_page::index_html), "text/html", std::string(test_policy)};
    };
    // Captures state by reference; main passes a static TestState, which outlives the context.
    c.judge = [&state](std::string_view name, const Caller& caller) {
        return judge(state, name, caller);
    };
    c.merged_events = {"state"};
    return c;
}

// Serialisation that fails answers the JSON text null instead of an error.
std::string json_text(const auto& value) {
    return json::to_json(value).value_or("null");
}

// Builds a compact {"code":…,"message":…} object, the rejection form used by fail_with and
// open_url.
std::string error_json(std::string_view code, std::string_view message) {
    std::string out;
    json::Writer w(out, json::Style::compact);
    w.begin_object();
    w.key("code");
    w.string(code);
    w.key("message");
    w.string(message);
    w.end_object();
    return out;
}

std::string text_of(const json::Value& value) {
    std::string out;
    json::Writer w(out, json::Style::compact);
    value.write(w);
    return out;
}

// The value of `key` in the call's arguments.
template <class T>
Result<T> argument(const Invoke& call, std::string_view key) {
    // A missing key fails with code "json"; a present key is converted by json::from_argument,
    // which may fail in its own way.
    const json::Value* v = call.args.find(key);
    if (v == nullptr)
        return fail("json", fmt::format("missing required key {}", key));
    return json::from_argument<T>(*v);
}

void show_main(AppHandle& app) {
    // An existing main window is brought back (unminimised, shown, focused) instead of a second
    // one being opened.
    if (Window* w = app.window("main")) {
        w->unminimize();
        w->show();
        w->set_focus();
        return;
    }
    WindowOptions o;
    o.label = "main";
    o.title = app.product_name();
    o.width = 1200;
    o.height = 800;
    o.min_width = 960;
    o.min_height = 640;
    o.theme = Theme::dark;
    o.background = Rgba{0x17, 0x17, 0x17, 0xFF};
    // A failure here is only printed; the application keeps running without a main window.
    if (auto r = app.create_window(o); !r)
        std::cerr << "failed to open the main window: " << r.error().message << "\n";
}

// Answers false for a command it doesn't know and leaves that call unanswered here. Every known
// branch answers the call, either at once or later through a copy of call.responder.
bool handle(TestState& state, AppHandle& app, Invoke& call) {
    const std::string& c = call.command;
    if (c == "echo") {
        call.resolve(text_of(call.args));
    } else if (c == "echo_later") {
        // Answered from another thread, after the handler has returned.
        std::thread([r = call.responder, args = text_of(call.args)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r->resolve(args);
            // A second answer to the same call, sent after resolve.
            r->reject("\"second answer is dropped\"");
        }).detach();
    } else if (c == "fail_with") {
        call.reject(error_json("busy", "wait for the current download to finish first"));
    } else if (c == "record_call") {
        state.calls++;
        call.resolve("null");
    } else if (c == "calls_seen") {
        call.resolve(std::to_string(state.calls.load()));
    } else if (c == "emit_ping") {
        // Emitted from a worker thread to the window "main".
        auto payload = argument<json::Value>(call, "payload");
        // A missing or unreadable payload is emitted as null, so a ping still arrives.
        std::string text = payload ? json_text(*payload) : "null";
        // Resolved right away, so the answer may reach the page before the ping does.
        std::thread([&app, text] { app.emit_to("main", "ping", text); }).detach();
        call.resolve("null");
    } else if (c == "emit_burst") {
        // From a worker thread to the window "main", as fast as it goes: "state" {"n": i} for
        // every i below `count`, each tenth one followed by "ping" {"n": i}.
        const auto count = argument<std::uint32_t>(call, "count").value_or(0);
        // A missing count gives 0 and nothing is emitted. For count 25 this emits 25 "state"
        // events and pings for n = 0, 10 and 20.
        std::thread([&app, count] {
            for (std::uint32_t i = 0; i < count; i++) {
                app.emit_to("main", "state", fmt::format(R"({{"n":{}}})", i));
                if (i % 10 == 0)
                    app.emit_to("main", "ping", fmt::format(R"({{"n":{}}})", i));
            }
        }).detach();
        call.resolve("null");
    } else if (c == "emit_state") {
        // As the launcher's commands do: "state" {"n": n} emitted from a worker thread, then
        // the answer.
        const auto n = argument<std::uint32_t>(call, "n").value_or(0);
        // The emit comes before resolve on the same thread, so the event is sent before the
        // answer.
        std::thread([&app, n, r = call.responder] {
            app.emit_to("main", "state", fmt::format(R"({{"n":{}}})", n));
            r->resolve("null");
        }).detach();
    } else if (c == "foreign_origins") {
        std::scoped_lock lock(state.mutex);
        call.resolve(json_text(state.foreign_origins));
    } else if (c == "set_busy") {
        state.busy = argument<bool>(call, "busy").value_or(false);
        call.resolve("null");
    } else if (c == "close_main") {
        // As the title bar's close button does, after this call is answered.
        app.post_to_main([&app] {
            if (Window* w = app.window("main"))
                w->close();
        });
        call.resolve("null");
    } else if (c == "received_links") {
        std::scoped_lock lock(state.mutex);
        call.resolve(json_text(state.received_links));
    } else if (c == "launch_links") {
        auto current = state.deep_link->get_current();
        call.resolve(current ? json_text(*current) : "null");
    } else if (c == "copy_text") {
        auto text = argument<std::string>(call, "text");
        if (!text) {
            // The call counts as handled, so this answers true after rejecting.
            call.reject_text(json::invalid_args("text", "copy_text", text.error().message));
            return true;
        }
        // The clipboard is written on a worker thread, and the answer is sent from there once the
        // write ends.
        std::thread([&app, &state, r = call.responder, t = *text] {
            auto done = state.clipboard->write_text(app, t);
            done ? r->resolve("null") : r->reject_text(done.error().message);
        }).detach();
    } else if (c == "open_url") {
        auto url = argument<std::string>(call, "url");
        // A missing url becomes a failed open, so it is rejected with code "browser" and the
        // argument's error message.
        auto opened = url ? platform::open_url(*url) : fail(url.error());
        opened ? call.resolve("null") : call.reject(error_json("browser", opened.error().message));
    } else if (c == "clipboard_text") {
        auto text = state.clipboard->read_text();
        call.resolve(text ? json_text(*text) : "null");
    } else {
        return false;
    }
    return true;
}

// The framework's warnings and errors, and GLib's, on standard error.
class StderrSink final : public log::Sink {
public:
    // The level is ignored; each line is "target: message".
    void write(log::Level, std::string_view target, std::string_view message) override {
        std::cerr << target << ": " << message << "\n";
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Static, so the sink outlives every log call until the process ends.
    static StderrSink sink;
    log::set_sink(&sink, {log::Level::warn, log::Level::warn});
    // Static, so the capture-less lambdas below, and the threads that handle detaches, can reach
    // it for the whole run.
    static TestState state;

    Builder builder;
    builder
        .plugin(std::make_shared<SingleInstance>([](AppHandle& app, const SecondLaunch& launch) {
            state.deep_link->handle_cli_arguments(app, launch.args);
            show_main(app);
        }))
        .plugin(state.deep_link)
        .plugin(std::make_shared<Opener>())
        .plugin(state.clipboard)
        .setup([](AppHandle& app) -> Result<void> {
            // Every payload of this event is kept, for received_links to answer.
            app.listen("deep-link://new-url", [](const std::string& payload) {
                std::scoped_lock lock(state.mutex);
                state.received_links.push_back(payload);
            });
            show_main(app);
            return {};
        })
        .invoke_handler([](AppHandle& app, Invoke& call) { return handle(state, app, call); })
        .on_window_event([](Window& window, WindowEvent& event) {
            // Only a close request for "main" while busy is held back; any other window event
            // passes unchanged.
            if (event.kind != WindowEvent::Kind::close_requested || window.label() != "main" ||
                !state.busy)
                return;
            event.prevent_close();
            show_main(window.app());
            // After the close is refused, the page is asked to confirm quitting, with the payload
            // ["Tandrel"].
            window.app().emit_to("main", "confirm-quit", R"(["Tandrel"])");
        });

    auto app = builder.build(make_context(state), argc, argv);
    if (!app) {
        std::cerr << "building the application failed: " << app.error().message << "\n";
        // Exit status 101 marks a failed build, distinct from the run's own codes.
        return 101;
    }
    (*app)->run([](AppHandle&, RunEvent& event) {
        // While busy, only exit requests whose exit_code tests false are held back; a request that
        // carries a code still ends the run.
        if (event.kind == RunEvent::Kind::exit_requested && !event.exit_code && state.busy)
            event.prevent_exit();
    });
}
