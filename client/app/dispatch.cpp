#include "client/app/dispatch.h"

#include <fmt/format.h>

#include <exception>

#include "core/json/json.h"

namespace lt::app {
namespace {

std::string error_json(const Error& error) {
    std::string out;
    json::Writer w(out, json::Style::compact);
    w.begin_object();
    w.key("code");
    w.string(error.code);
    w.key("message");
    w.string(error.message);
    w.end_object();
    if (w.failed())
        return json::to_json(w.error_message()).value_or("null");
    return out;
}

std::string string_json(std::string_view text) {
    std::string out;
    json::append_escaped(out, text);
    return out;
}

// Decodes the value of `arg` into its place in `args`.
Result<void> decode(Arg arg, const json::Value& value, CallArgs& args) {
    auto into = [&](auto& slot) -> Result<void> {
        using T = std::remove_cvref_t<decltype(slot)>;
        LT_ASSIGN_OR_RETURN(slot, json::from_argument<T>(value));
        return {};
    };
    switch (arg) {
        case Arg::slug:
            return into(args.slug);
        case Arg::channel: {
            LT_ASSIGN_OR_RETURN(model::Channel channel, json::from_argument<model::Channel>(value));
            args.channel = channel;
            return {};
        }
        case Arg::targets:
            return into(args.targets);
        case Arg::enabled:
            return into(args.enabled);
        case Arg::path:
            return into(args.path);
        case Arg::code:
            return into(args.code);
        case Arg::email:
            return into(args.email);
        case Arg::password:
            return into(args.password);
        case Arg::skip_update:
            return into(args.skip_update);
        case Arg::app:
        case Arg::api:
        case Arg::library:
        case Arg::pending_link:
        case Arg::pending_sign_in:
        case Arg::pending_update:
            break;
    }
    return {};
}

}  // namespace

Error unavailable_error() {
    return Error{"unavailable", "not available in this build"};
}

bool Dispatcher::invoke_handler(std::string_view name, std::string args_json, Answer answer) {
    const CommandEntry* entry = find_command(name);
    if (!entry)
        return false;
    if (entry->mode == Mode::inline_body) {
        run(*entry, args_json, answer);
    } else {
        context_.spawn([this, entry, args = std::move(args_json), answer = std::move(answer)] {
            run(*entry, args, answer);
        });
    }
    return true;
}

void Dispatcher::run(const CommandEntry& entry, const std::string& args_json,
                     const Answer& answer) const {
    const Body& body = bodies_[static_cast<std::size_t>(entry.command)];
    // The bridge hands over an object; anything else holds no keys.
    json::Value args = json::Value::parse(args_json).value_or(json::Value::object());
    CallArgs taken;
    for (Arg arg : entry.args()) {
        std::string_view key = arg_key(arg);
        if (arg == Arg::app)
            continue;
        if (!is_value_arg(arg)) {
            // A body that is not built has no use for its state, which may not exist either.
            if (body && !context_.has_state(arg))
                return answer(
                    false, string_json(fmt::format("state `{}` of command `{}` is not registered",
                                                   key, entry.name)));
            continue;
        }
        const json::Value* value =
            args.type() == json::Value::Type::object ? args.find(key) : nullptr;
        if (!value)
            return answer(false,
                          string_json(json::invalid_args(
                              key, entry.name,
                              fmt::format("command {} missing required key {}", entry.name, key))));
        if (auto decoded = decode(arg, *value, taken); !decoded)
            return answer(
                false, string_json(json::invalid_args(key, entry.name, decoded.error().message)));
    }
    if (!body)
        return answer(false, error_json(unavailable_error()));

    Result<std::string> result = [&]() -> Result<std::string> {
        try {
            return body(taken);
        } catch (const std::exception& e) {
            return fail("internal", e.what());
        }
    }();
    if (result)
        answer(true, std::move(*result));
    else
        answer(false, error_json(result.error()));
}

}  // namespace lt::app
