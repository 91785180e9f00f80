/*
 * Runs commands and routes their replies. `invoke_handler` finds the row, runs inline rows on the
 * calling thread and task rows on the host's pool, and hands each reply to the Answer callback. A
 * reply carrying `later` is answered with that function's result instead. An inline row's `later`
 * queues on a lane that runs one continuation at a time in arrival order; a task row's runs on the
 * same task. Errors become a compact {"code", "message"} object, and argument rejections become a
 * JSON string.
 */
#include "client/app/dispatch.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/json/json.h"

namespace lt::app {
namespace {

// If the writer fails, the answer is its message as a JSON string, or the literal null if that
// also fails.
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

}  // namespace

Error unavailable_error() {
    return Error{"unavailable", "not available in this build"};
}

// For example: "command login missing required key email".
Reply missing_argument(const CommandRow& row, std::string_view key) {
    return rejected_argument(row, key,
                             fmt::format("command {} missing required key {}", row.name, key));
}

Reply rejected_argument(const CommandRow& row, std::string_view key, std::string_view message) {
    return {false, string_json(json::invalid_args(key, row.name, message))};
}

Reply replied(Result<std::string> result) {
    if (!result)
        return {false, error_json(result.error())};
    return {true, std::move(*result)};
}

Reply replied(Result<void> result) {
    if (!result)
        return {false, error_json(result.error())};
    return {true, "null"};
}

// The immediate "null" is not sent as the answer; the dispatcher answers with `later`'s result. An
// exception thrown by the rest becomes an "internal" error reply.
Reply replied(Result<Later> result) {
    if (!result)
        return {false, error_json(result.error())};
    return {true, "null", [rest = std::move(*result)] {
                try {
                    return replied(rest());
                } catch (const std::exception& e) {
                    return replied(Result<void>(fail("internal", e.what())));
                }
            }};
}

// Returns false only for an unknown name, leaving that answer to the caller.
bool Dispatcher::invoke_handler(std::string_view name, json::Value args, Answer answer) {
    const CommandRow* row = find_command(name, table_);
    if (!row)
        return false;
    if (row->mode == Mode::inline_body) {
        Reply reply = run(*row, args);
        // The first part already ran here, in call order; the rest waits on the lane so answers
        // keep that order.
        if (reply.later) {
            run_later(std::move(reply.later), std::move(answer));
            return true;
        }
        answer(reply.ok, std::move(reply.json));
    } else {
        // The task keeps `row`, a pointer into `table_`, and takes `args` by move.
        services_.app.spawn([this, row, args = std::move(args), answer = std::move(answer)] {
            Reply reply = run(*row, args);
            // A task row's continuation runs right away on the same pool task, without the lane.
            if (reply.later)
                reply = reply.later();
            answer(reply.ok, std::move(reply.json));
        });
    }
    return true;
}

// Appends the call to the lane. If a drain is already running, `exchange` returns true and that
// drain takes this call, so one drain runs at a time.
void Dispatcher::run_later(std::function<Reply()> later, Answer answer) {
    {
        std::scoped_lock hold(lane_->lock);
        lane_->waiting.emplace_back(std::move(later), std::move(answer));
        if (std::exchange(lane_->running, true))
            return;
    }
    // The lock is held only while the next call is taken; the call runs unlocked so new calls can
    // queue meanwhile.
    auto drain = [lane = lane_] {
        for (;;) {
            std::pair<std::function<Reply()>, Answer> next;
            {
                std::scoped_lock hold(lane->lock);
                if (lane->waiting.empty()) {
                    // `running` is cleared under the same lock a new caller checks. A call queued
                    // after the last pop therefore either sees false and starts a drain, or is
                    // taken by this loop.
                    lane->running = false;
                    return;
                }
                next = std::move(lane->waiting.front());
                lane->waiting.pop_front();
            }
            Reply done = next.first();
            next.second(done.ok, std::move(done.json));
        }
    };
    try {
        services_.app.spawn(std::move(drain));
    } catch (...) {
        // The calls stay queued for the next one to start the lane again.
        std::scoped_lock hold(lane_->lock);
        lane_->running = false;
        throw;
    }
}

Reply Dispatcher::run(const CommandRow& row, const json::Value& args) const {
    // A null library under `Needs::library` is rejected as a JSON string, in the same shape as
    // argument errors. `library_in_body` is checked later, in `detail::run`, after the arguments
    // are read.
    if (row.needs == Needs::library && services_.library == nullptr)
        return {false, string_json(fmt::format("state `library` of command `{}` is not registered",
                                               row.name))};
    return row.handle(row, services_, args);
}

}  // namespace lt::app
