#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "client/app/command_table.h"

namespace lt::app {

/// Delivers the one answer of a call: ok with the result's JSON, or not ok with the error's JSON
/// (an error object, or a JSON string for an argument error). Callable from any thread.
using Answer = std::function<void(bool ok, std::string json)>;

/// Hands each front-end call to its command's handler; task commands run on the services' task
/// pool. Holds no state of its own and logs nothing; call it on the main thread (inline
/// handlers run there).
class Dispatcher {
public:
    /// `services` must outlive every call; `table` defaults to the launcher's commands.
    explicit Dispatcher(CommandServices& services,
                        std::span<const CommandRow> table = command_table())
        : services_(services), table_(table) {}

    /// True when `name` is one of the table's commands: the call is then answered, now or by
    /// the task started for it. False for any other name; `answer` is dropped unused.
    bool invoke_handler(std::string_view name, std::string args_json, Answer answer);

private:
    Reply run(const CommandRow& row, const std::string& args_json) const;

    CommandServices& services_;
    std::span<const CommandRow> table_;
};

}  // namespace lt::app
