#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/app/command_table.h"
#include "core/json/value.h"

namespace lt::app {

/// Delivers the one answer of a call: ok with the result's JSON, or not ok with the error's JSON
/// (an error object, or a JSON string for an argument error). Callable from any thread.
using Answer = std::function<void(bool ok, std::string json)>;

/// Hands each front-end call to its command's handler; task commands run on the services' task
/// pool. The rests of inline handlers (`Reply::later`) run one after another on one task of the
/// pool, in the order their calls came: a burst of asks that each wait for the disk then holds
/// one worker, not a thread each started on the main thread. Logs nothing; call it on the main
/// thread (inline handlers run there).
class Dispatcher {
public:
    /// `services` must outlive every call; `table` defaults to the launcher's commands.
    explicit Dispatcher(CommandServices& services,
                        std::span<const CommandRow> table = command_table())
        : services_(services), table_(table) {}

    /// True when `name` is one of the table's commands: the call is then answered, now or by
    /// the task started for it. False for any other name; `answer` is dropped unused.
    bool invoke_handler(std::string_view name, json::Value args, Answer answer);

private:
    struct Lane {
        std::mutex lock;
        std::deque<std::pair<std::function<Reply()>, Answer>> waiting;
        bool running = false;
    };

    Reply run(const CommandRow& row, const json::Value& args) const;
    void run_later(std::function<Reply()> later, Answer answer);

    CommandServices& services_;
    std::span<const CommandRow> table_;
    // Shared with its task, which may outlive the dispatcher.
    std::shared_ptr<Lane> lane_ = std::make_shared<Lane>();
};

}  // namespace lt::app
