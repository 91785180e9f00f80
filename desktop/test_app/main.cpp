// A program on the framework for the GUI tests: the launcher's embedded configuration (pages,
// policy, permission set) with a handful of test commands in place of the launcher's own.
//
//   lt_desktop_test_app [--automation] [link]
//
// LT_TEST_IDENTIFIER replaces the identifier (separate test runs, separate instances).

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "client/config/desktop_context.h"
#include "core/json/json.h"
#include "core/log.h"
#include "desktop/app.h"
#include "desktop/plugins.h"

using namespace lt;
using namespace lt::desktop;

namespace {

struct Calls {
    std::atomic<int> count{0};
};

// Origins of calls that came from content other than the application's own.
struct ForeignOrigins {
    std::mutex mutex;
    std::vector<std::string> seen;
};

// Stands in for the launcher's active downloads: while set, closing is refused.
struct Busy {
    std::atomic<bool> on{false};
};

struct Links {
    std::mutex mutex;
    std::vector<std::string> received;
};

Context make_context(std::shared_ptr<const config::AppContext> app,
                     std::shared_ptr<ForeignOrigins> foreign) {
    Context c = config::desktop_context(std::move(app));
    if (const char* id = std::getenv("LT_TEST_IDENTIFIER"))
        c.identifier = id;
    c.judge = [judge = std::move(c.judge), foreign](std::string_view name, const Caller& caller) {
        if (!caller.local) {
            std::scoped_lock lock(foreign->mutex);
            foreign->seen.emplace_back(caller.url);
        }
        return judge(name, caller);
    };
    return c;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_string(items[i]);
    return out + "]";
}

void show_main(AppHandle& app) {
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
    if (auto r = app.create_window(o); !r)
        std::cerr << "failed to open the main window: " << r.error().message << "\n";
}

bool handle(AppHandle& app, Invoke& call) {
    const std::string& c = call.command;
    if (c == "echo") {
        call.resolve(call.args);
    } else if (c == "echo_later") {
        // Answered from another thread, after the handler has returned.
        std::thread([r = call.responder, args = call.args] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r->resolve(args);
            r->reject("\"second answer is dropped\"");
        }).detach();
    } else if (c == "fail_with") {
        call.reject(R"({"code":"busy","message":"wait for the current download to finish first"})");
    } else if (c == "record_call") {
        app.state<Calls>().count++;
        call.resolve("null");
    } else if (c == "calls_seen") {
        call.resolve(std::to_string(app.state<Calls>().count.load()));
    } else if (c == "emit_ping") {
        // Emitted from a worker thread to the window "main".
        auto args = json::Value::parse(call.args);
        std::string payload = "null";
        if (const json::Value* p = args ? args->find("payload") : nullptr) {
            payload.clear();
            json::Writer w(payload, json::Style::compact);
            p->write(w);
        }
        std::thread([&app, payload] { app.emit_to("main", "ping", payload); }).detach();
        call.resolve("null");
    } else if (c == "foreign_origins") {
        auto& foreign = app.state<ForeignOrigins>();
        std::scoped_lock lock(foreign.mutex);
        call.resolve(quoted_list(foreign.seen));
    } else if (c == "set_busy") {
        auto args = json::Value::parse(call.args);
        const json::Value* v = args ? args->find("busy") : nullptr;
        app.state<Busy>().on = v && v->type() == json::Value::Type::boolean && v->as_bool();
        call.resolve("null");
    } else if (c == "close_main") {
        // As the title bar's close button does, after this call is answered.
        app.post_to_main([&app] {
            if (Window* w = app.window("main"))
                w->close();
        });
        call.resolve("null");
    } else if (c == "received_links") {
        auto& links = app.state<Links>();
        std::scoped_lock lock(links.mutex);
        call.resolve(quoted_list(links.received));
    } else if (c == "launch_links") {
        auto current = app.state<DeepLink>().get_current();
        call.resolve(current ? quoted_list(*current) : "null");
    } else if (c == "copy_text") {
        auto args = json::Value::parse(call.args);
        const json::Value* v = args ? args->find("text") : nullptr;
        auto text = v ? json::from_argument<std::string>(*v) : fail("json", "missing");
        if (!text) {
            call.reject_text(json::invalid_args("text", "copy_text", text.error().message));
            return true;
        }
        std::thread([&app, r = call.responder, t = *text] {
            auto done = app.state<Clipboard>().write_text(app, t);
            done ? r->resolve("null") : r->reject_text(done.error().message);
        }).detach();
    } else if (c == "open_url") {
        auto args = json::Value::parse(call.args);
        const json::Value* v = args ? args->find("url") : nullptr;
        auto url = v ? json::from_argument<std::string>(*v) : fail("json", "missing");
        auto opened = url ? Opener::open_url(*url) : fail(url.error());
        opened ? call.resolve("null")
               : call.reject(R"({"code":"browser","message":)" +
                             json_string(opened.error().message) + "}");
    } else if (c == "clipboard_text") {
        auto text = app.state<Clipboard>().read_text();
        call.resolve(text ? json_string(*text) : "null");
    } else {
        return false;
    }
    return true;
}

}  // namespace

// The framework's warnings and errors, and GLib's, on standard error.
class StderrSink final : public log::Sink {
public:
    void write(log::Level, std::string_view target, std::string_view message) override {
        std::cerr << target << ": " << message << "\n";
    }
};

int main(int argc, char** argv) {
    static StderrSink sink;
    log::set_sink(&sink, {log::Level::warn, log::Level::warn});
    auto context = std::make_shared<const config::AppContext>(
        config::build_app_context_on_thread(config::embedded_assets()));
    auto deep_link = std::make_shared<DeepLink>(context->config.deep_link_schemes);
    auto foreign = std::make_shared<ForeignOrigins>();

    Builder builder;
    builder
        .plugin(std::make_shared<SingleInstance>([](AppHandle& app, const SecondLaunch& launch) {
            app.state<DeepLink>().handle_cli_arguments(app, launch.args);
            show_main(app);
        }))
        .plugin(deep_link)
        .plugin(std::make_shared<Opener>())
        .plugin(std::make_shared<Clipboard>())
        .manage_shared(std::make_shared<Calls>())
        .manage_shared(std::make_shared<Links>())
        .manage_shared(foreign)
        .manage_shared(std::make_shared<Busy>())
        .setup([](AppHandle& app) -> Result<void> {
            app.listen("deep-link://new-url", [&app](const std::string& payload) {
                auto& links = app.state<Links>();
                std::scoped_lock lock(links.mutex);
                links.received.push_back(payload);
            });
            show_main(app);
            return {};
        })
        .invoke_handler(handle)
        .on_window_event([](Window& window, WindowEvent& event) {
            if (event.kind != WindowEvent::Kind::close_requested || window.label() != "main")
                return;
            AppHandle& app = window.app();
            if (!app.state<Busy>().on)
                return;
            event.prevent_close();
            show_main(app);
            app.emit_to("main", "confirm-quit", R"(["Tandrel"])");
        });

    auto app = builder.build(make_context(context, foreign), argc, argv);
    if (!app) {
        std::cerr << "building the application failed: " << app.error().message << "\n";
        return 101;
    }
    (*app)->run([](AppHandle& handle, RunEvent& event) {
        if (event.kind == RunEvent::Kind::exit_requested && !event.exit_code &&
            handle.state<Busy>().on)
            event.prevent_exit();
    });
}
