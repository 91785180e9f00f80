// The ipc:// scheme: the command bridge. A call is checked (calling view, method, origin,
// permission) before anything runs, then handed to the application's handler, a framework
// command or a plug-in, whose answer may come later and from any thread.
//
// The page may send calls of one command made together as one request, marked with a header,
// whose body is the array of their arguments. The request is checked as any call; each element
// is then a call of its own (its arguments checked, handled and answered as one), and the
// request is answered, once all of them are, with an array of [ok, answer] in their order. A
// burst (one install per product) thus costs the page and this thread one request, not one
// each.

#include <fmt/format.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/json/writer.h"
#include "desktop/gtk_app.h"
#include "desktop/plugins.h"

namespace lt::desktop::gtk {
namespace {

constexpr std::size_t max_body_bytes = 64 << 20;
// Marks a request that carries several calls of its command (see above).
constexpr const char* batch_header = "X-Lt-Batch";

std::string percent_decoded(const char* text) {
    if (text == nullptr)
        return {};
    GText raw{g_uri_unescape_string(text, nullptr)};
    return raw ? raw.get() : text;
}

void refuse(WebKitURISchemeRequest* request, int status, const std::string& text) {
    finish_with(request, status, json_string(text), "application/json", std::nullopt, true);
}

// The request's body, or nothing when it is larger than a call's arguments may be.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GRef<GInputStream> in{webkit_uri_scheme_request_get_http_body(request)};
    if (!in)
        return body;
    char buffer[65536];
    for (;;) {
        gssize n = g_input_stream_read(in.get(), buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0)
            return body;
        body.append(buffer, static_cast<std::size_t>(n));
        if (body.size() > max_body_bytes)
            return std::nullopt;
    }
}

}  // namespace

void GtkApp::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkApp*>(self)->serve_ipc(request);
}

void GtkApp::serve_ipc(WebKitURISchemeRequest* request) {
    std::optional<CheckedCall> call = check_call(request);
    if (!call)
        return;  // refused, and answered so
    auto parsed = json::Value::parse(call->body);
    if (!call->batch) {
        serve_one(request, *call, std::move(parsed));
        return;
    }
    if (!parsed || parsed->type() != json::Value::Type::array) {
        refuse(request, 400, "a batch of calls is the array of their arguments");
        return;
    }
    serve_batch(request, *call, parsed->as_array());
}

std::optional<GtkApp::CheckedCall> GtkApp::check_call(WebKitURISchemeRequest* request) {
    // Everything is checked before any handler runs: the browser's own CORS check comes only
    // after the answer, when the handler's effects would already have happened.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    WebWindow* window = view ? window_of(view) : nullptr;
    if (window == nullptr) {
        refuse(request, 403, "the calling web view is not one of this application's");
        return std::nullopt;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::string_view(method) != "POST") {
        refuse(request, 405, "commands are sent with POST");
        return std::nullopt;
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string origin = origin_header ? origin_header : "";
    std::string path = percent_decoded(webkit_uri_scheme_request_get_path(request));
    std::string name = path.starts_with('/') ? path.substr(1) : path;

    std::optional<std::string> body = read_body(request);
    if (!body) {
        refuse(request, 413, "the arguments are too large");
        return std::nullopt;
    }

    Caller caller{origin == app_origin, origin, window->label(), window->label()};
    Verdict verdict = ctx_.judge ? ctx_.judge(name, caller)
                                 : Verdict{Verdict::Kind::refused, "", "",
                                           fmt::format("Command {} not allowed by ACL", name)};
    if (verdict.kind == Verdict::Kind::refused) {
        refuse(request, 400, verdict.refusal);
        return std::nullopt;
    }

    if (body->empty())
        *body = "{}";
    const bool batch = headers && soup_message_headers_get_one(headers, batch_header) != nullptr;
    // Counted before it is parsed: each call of a batch is work on this thread.
    if (batch && more_elements_than(*body, max_batch_calls)) {
        refuse(request, 413, fmt::format("a batch holds at most {} calls", max_batch_calls));
        return std::nullopt;
    }
    return CheckedCall{view, window->label(), std::move(name), std::move(*body), std::move(verdict),
                       batch};
}

void GtkApp::serve_one(WebKitURISchemeRequest* request, const CheckedCall& checked,
                       Result<json::Value> parsed) {
    // The answer may come later and from another thread: the request is held until then.
    // `finish` runs exactly once (the responder settles once, and always).
    g_object_ref(request);
    auto finish = [this, request, view = checked.view, asked = deliveries_](bool ok,
                                                                            std::string json) {
        auto held = std::make_shared<GRef<WebKitURISchemeRequest>>(request);
        auto complete = [this, view, asked, held, ok, json = std::move(json)] {
            answer_after_events(view, asked, [held, ok, json] {
                finish_with(held->get(), ok ? 200 : 400, json, "application/json", std::nullopt,
                            true);
                held->reset();
            });
        };
        if (is_main_thread())
            complete();
        else
            post_to_main(std::move(complete));  // when the loop is gone, so is the page
    };
    Invoke call;
    call.command = checked.name;
    call.window = checked.window;
    call.webview = checked.window;
    call.responder = std::make_shared<Responder>(std::move(finish));
    if (!parsed || parsed->type() != json::Value::Type::object) {
        call.reject_text(fmt::format("invalid args for command `{}`: {}", checked.name,
                                     parsed ? "expected an object" : parsed.error().message));
        return;
    }
    call.args = std::move(*parsed);
    dispatch(call, checked.verdict);
}

void GtkApp::serve_batch(WebKitURISchemeRequest* request, const CheckedCall& checked,
                         std::vector<json::Value>& items) {
    WebKitWebView* view = checked.view;
    const std::string& name = checked.name;
    struct Batch {
        std::mutex lock;
        std::vector<std::pair<bool, std::string>> answers;
        std::size_t left = 0;
    };
    auto batch = std::make_shared<Batch>();
    batch->answers.resize(items.size());
    batch->left = items.size();
    g_object_ref(request);
    auto held = std::make_shared<GRef<WebKitURISchemeRequest>>(request);
    auto complete = [this, view, asked = deliveries_, held, batch] {
        std::string out = "[";
        for (const auto& [ok, json] : batch->answers) {
            if (out.size() > 1)
                out += ',';
            out += ok ? "[true," : "[false,";
            out += json;
            out += ']';
        }
        out += ']';
        answer_after_events(view, asked, [held, out = std::move(out)] {
            finish_with(held->get(), 200, out, "application/json", std::nullopt, true);
            held->reset();
        });
    };
    if (items.empty()) {
        complete();
        return;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        Invoke call;
        call.command = name;
        call.window = checked.window;
        call.webview = checked.window;
        call.responder =
            std::make_shared<Responder>([this, batch, i, complete](bool ok, std::string json) {
                {
                    std::scoped_lock hold(batch->lock);
                    batch->answers[i] = {ok, std::move(json)};
                    if (--batch->left != 0)
                        return;
                }
                if (is_main_thread())
                    complete();
                else
                    post_to_main(complete);  // when the loop is gone, so is the page
            });
        if (items[i].type() != json::Value::Type::object) {
            call.reject_text(
                fmt::format("invalid args for command `{}`: expected an object", name));
            continue;
        }
        call.args = std::move(items[i]);
        dispatch(call, checked.verdict);
    }
}

void GtkApp::dispatch(Invoke& call, const Verdict& verdict) {
    bool taken = false;
    try {
        if (verdict.kind == Verdict::Kind::own) {
            taken = handler_ && handler_(*this, call);
        } else if (!run_core_plugin(*this, call, verdict)) {
            for (const auto& p : plugins_)
                if (p->name() == verdict.plugin) {
                    taken = p->handle(*this, call);
                    break;
                }
        } else {
            taken = true;
        }
    } catch (const std::exception& e) {
        call.reject_text(fmt::format("command {} failed: {}", call.command, e.what()));
        return;
    }
    if (!taken)
        call.reject_text(fmt::format("Command {} not found", call.command));
}

}  // namespace lt::desktop::gtk
