#include "client/app/shell_commands.h"

namespace lt::app {
namespace {

Body& slot(Bodies& bodies, Command command) { return bodies[static_cast<std::size_t>(command)]; }

Result<std::string> answer(std::string json) { return json; }

}  // namespace

void wire_shell_bodies(Bodies& bodies, AppHandle& app, QuitGuard& guard,
                       links::PendingLink& pending) {
    slot(bodies, Command::quit_app) = [&guard](const CallArgs&) {
        guard.quit_app();
        return answer("null");
    };
    slot(bodies, Command::reveal_log_file) = [&app](const CallArgs&) -> Result<std::string> {
        LT_TRY(reveal_log_file(app));
        return "null";
    };
    slot(bodies, Command::take_pending_link) = [&pending](const CallArgs&) {
        auto link = links::take_pending_link(pending);
        return answer(link ? links::link_target_json(*link) : "null");
    };
    slot(bodies, Command::helper_approval) = [](const CallArgs&) { return answer("false"); };
    slot(bodies, Command::open_helper_approval) = [](const CallArgs&) { return answer("null"); };
}

}  // namespace lt::app
