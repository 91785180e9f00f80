#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/command_table.h"
#include "client/model/enums.h"
#include "core/result.h"

namespace lt::app {

/// The values a call sends, taken by key; each command's body reads the ones its row names.
struct CallArgs {
    std::string slug;
    std::optional<model::Channel> channel;
    std::vector<model::InstallTarget> targets;
    bool enabled = false;
    std::string path;
    std::string code;
    std::string email;
    std::string password;
    bool skip_update = false;
};

/// A command's body: the success answer as compact JSON ("null" for none), or its error.
using Body = std::function<Result<std::string>(const CallArgs& args)>;
using Bodies = std::array<Body, command_count>;

/// Delivers the one answer of a call: ok with the result's JSON, or not ok with the error's JSON
/// (an error object, or a JSON string for an argument error). Callable from any thread.
using Answer = std::function<void(bool ok, std::string json)>;

/// What the dispatcher needs of the running application besides the bodies.
class DispatchContext {
public:
    virtual ~DispatchContext() = default;
    /// Whether the state object that `arg` names is part of the running application.
    virtual bool has_state(Arg arg) const = 0;
    /// Runs a task command's work on the task pool; nobody waits for it.
    virtual void spawn(std::function<void()> task) = 0;
};

/// The answer of a command whose body is not part of this build.
Error unavailable_error();

/// Hands each front-end call to its command's body. Holds no state of its own and logs nothing;
/// call it on the main thread (inline bodies run there).
class Dispatcher {
public:
    /// `bodies` is indexed by Command; an empty slot answers every call with unavailable_error()
    /// once the arguments are taken.
    Dispatcher(DispatchContext& context, Bodies bodies)
        : context_(context), bodies_(std::move(bodies)) {}

    /// True when `name` is one of the launcher's commands: the call is then answered, now or by
    /// the task started for it. False for any other name; `answer` is dropped unused.
    bool invoke_handler(std::string_view name, std::string args_json, Answer answer);

private:
    void run(const CommandEntry& entry, const std::string& args_json, const Answer& answer) const;

    DispatchContext& context_;
    Bodies bodies_;
};

}  // namespace lt::app
